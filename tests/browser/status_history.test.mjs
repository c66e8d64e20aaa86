// The edit page's status panel and history in a real browser: an editor
// sets a standard's status with a change of its record, renames it, uploads
// its file; a change made by another program while the server was stopped
// shows as such; a file our tables cannot be made in still edits as ever.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { bzTableSql, launchBrowser, openEditPage, powerTableSql, runSql, settle, startServer } from './server.mjs';

const editor = { name: 'editor', password: 'ed1tor' };
const users = powerTableSql + "INSERT INTO power VALUES ('editor', 'ed1tor', '编辑员', '资料编辑', 10);\n";
const rows = [
  { 标准号: 'GB/T 100-2010', 标准名称: '一百', 使用部门: '检测部', 文件名称: 'g100.pdf' },
  { 标准号: 'GB 200-2012', 标准名称: '二百', 使用部门: '公用', 文件名称: 'g200.pdf' },
];
const panel = {
  status: '#STATUSPANEL1STATUS', published: '#STATUSPANEL1PUBLISHED', effective: '#STATUSPANEL1EFFECTIVE',
  withdrawn: '#STATUSPANEL1WITHDRAWN', replaces: '#STATUSPANEL1REPLACES', replacedBy: '#STATUSPANEL1REPLACEDBY',
  controlNo: '#STATUSPANEL1CONTROLNO', note: '#STATUSPANEL1NOTE',
};

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function openEdit(server) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  await openEditPage(page, server, editor);
  return page;
}

const press = (page, selector) => settle(page, () => page.click(selector));

function panelValues(page) {
  return page.evaluate((panel) => Object.fromEntries(Object.entries(panel).map(([k, sel]) => {
    const el = document.querySelector(sel);
    return [k, { value: el.value, locked: el.readOnly || el.disabled }];
  })), panel);
}

// History rows as "user|action|content".
function history(page) {
  return page.$$eval('#RECORDHISTORY1 tbody tr', (trs) => trs.map((tr) =>
    [...tr.cells].slice(1).map((td) => td.textContent).join('|')));
}

async function withServer(sql, fn, dir) {
  const server = await startServer({ sql, dir });
  try {
    await fn(server);
  } catch (e) {
    if (e instanceof Error) e.message += `\n--- server output ---\n${server.output()}`;
    throw e;
  } finally {
    await server.stop();
  }
}

test('an editor sets a status with a change, renames the standard and uploads its file: all in its history', async () => {
  await withServer(bzTableSql(rows) + users, async (server) => {
    const page = await openEdit(server);
    let values = await panelValues(page);
    assert.equal(values.status.value, '现行', 'a standard without a stored status is 现行');
    assert.ok(Object.values(values).every((v) => v.locked), 'the panel follows the record: locked while browsing');
    assert.match(await page.textContent('#RECORDHISTORY1'), /暂无修改记录/);

    await press(page, '#BTNEDIT');
    assert.ok(Object.values(await panelValues(page)).every((v) => !v.locked));
    await page.fill('#IWDBEDIT2', '一百（修订）');
    await page.selectOption(panel.status, '被代替');
    await page.fill(panel.replacedBy, 'GB/T 100-2024');
    await page.fill(panel.withdrawn, '2025-03-01');
    await page.fill(panel.controlNo, 'KZ-<b>7</b>');
    await press(page, '#BTNPOST');
    values = await panelValues(page);
    assert.deepEqual([values.status.value, values.replacedBy.value, values.withdrawn.value, values.controlNo.value],
      ['被代替', 'GB/T 100-2024', '2025-03-01', 'KZ-<b>7</b>']);
    assert.ok(Object.values(values).every((v) => v.locked));
    assert.deepEqual(await history(page), [
      'editor|状态|状态：现行 → 被代替废止日期：（空） → 2025-03-01被代替标准：（空） → GB/T 100-2024受控编号：（空） → KZ-<b>7</b>',
      'editor|修改|标准名称：一百 → 一百（修订）',
    ]);
    assert.equal(await page.locator('#RECORDHISTORY1 b').count(), 0, 'values are shown as text');

    // A new 标准号 keeps its status and history.
    await press(page, '#BTNEDIT');
    await page.fill('#IWDBEDIT1', 'GB/T 100-2010/XG1');
    await press(page, '#BTNPOST');
    assert.equal((await panelValues(page)).status.value, '被代替');
    const lines = await history(page);
    assert.equal(lines.length, 3);
    assert.equal(lines[0], 'editor|修改|标准号：GB/T 100-2010 → GB/T 100-2010/XG1');

    // A visitor's query grid marks it, naming the replacing standard, and the
    // printed list of standards in force leaves it out.
    const visitor = await (await browser.newContext()).newPage();
    await visitor.goto(server.url);
    await visitor.waitForFunction(() => document.querySelectorAll('#BZTABLE tr.jqgrow .iw-status-mark').length === 1);
    assert.deepEqual(await visitor.$$eval('#BZTABLE tr.iw-status-replaced .iw-status-mark',
      (marks) => marks.map((m) => [m.textContent, m.title])), [['被代替', '已被 GB/T 100-2024 代替']]);
    const list = await visitor.context().request.get(`${server.url}$/list?number=&name=&print=1`);
    const listed = await list.text();
    assert.ok(listed.includes('GB 200-2012') && !listed.includes('GB/T 100-2010/XG1'), 'only standards in force');
    await visitor.context().close();

    // A status for a record without a number is refused; nothing is lost.
    await press(page, '#IWBSBUTTON1');
    await page.selectOption(panel.status, '待确认');
    await press(page, '#BTNPOST');
    await page.locator('#IW_MSGBOX').waitFor({ state: 'visible' });
    assert.match(await page.textContent('#IW_MSGBOX_TEXT'), /请先填写标准号，再设置状态。/);
    await page.click('#IW_MSGBOX button[data-dismiss="modal"]');
    await page.fill('#IWDBEDIT1', 'GB 300-2020');
    await press(page, '#BTNPOST');
    assert.equal((await panelValues(page)).status.value, '待确认');

    // An upload of the record's file: name, size and SHA-256.
    await press(page, '#BTNFIRST');
    mkdirSync(path.join(server.dir, 'wwwroot', 'files'), { recursive: true });
    const bytes = Buffer.from('%PDF-1.4 一百\n');
    await page.setInputFiles('#IWBSFILE1', { name: 'g200.pdf', mimeType: 'application/pdf', buffer: bytes });
    await page.locator('.fileinput-upload').click();
    await press(page, '#BTNNEXT');
    const digest = createHash('sha256').update(bytes).digest('hex');
    // The digest is worked out beside the upload; each answer shows the history anew.
    for (let i = 0; i < 50 && !(await page.textContent('#RECORDHISTORY1')).includes(digest); ++i) {
      await press(page, '#BTNEDIT');
      await press(page, '#BTNCANCEL');
    }
    assert.deepEqual(await history(page), [`editor|上传|文件“g200.pdf”，${bytes.length} 字节，SHA-256 ${digest}`]);
    assert.deepEqual(page.errors, []);
  });
});

test('a status changed alone is kept when 查找 ends editing and written with the next 保存', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'norvaly-kept-'));
  try {
    await withServer(bzTableSql(rows) + users, async (server) => {
      const page = await openEdit(server);
      await press(page, '#BTNEDIT');
      await page.selectOption(panel.status, '废止');
      await page.fill('#TIWADVEDIT1', 'GB 200');
      await press(page, '#IWBUTTON2');
      assert.equal(await page.inputValue('#IWDBEDIT1'), 'GB 200-2012');
      await press(page, '#BTNEDIT');
      await page.fill('#IWDBEDIT2', '二百（修订）');
      await press(page, '#BTNPOST');
    }, dir);
    await withServer(undefined, async (server) => {
      const page = await openEdit(server);
      assert.equal((await panelValues(page)).status.value, '废止');
      assert.deepEqual((await history(page)).map((l) => l.split('|').slice(0, 2).join('|')), ['editor|状态']);
    }, dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a change another program made while the server was stopped shows as such; history goes on after it', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'norvaly-history-'));
  try {
    await withServer(bzTableSql(rows) + users, async (server) => {
      const page = await openEdit(server);
      await press(page, '#BTNEDIT');
      await page.fill('#IWDBEDIT3', 'g100-v2.pdf');
      await press(page, '#BTNPOST');
    }, dir);
    runSql(path.join(dir, 'wwwroot', 'DB', 'BZ.DB'), "UPDATE BZ SET 使用部门 = '鉴定部' WHERE 标准号 = 'GB/T 100-2010';");
    await withServer(undefined, async (server) => {
      const page = await openEdit(server);
      assert.deepEqual(await history(page), [
        '（其他程序）|其他程序修改|使用部门：检测部 → 鉴定部',
        'editor|修改|文件名称：g100.pdf → g100-v2.pdf',
      ]);
      assert.equal(await page.textContent('#RECORDHISTORY1 tbody tr:first-child td:first-child'), '（时间不详）');
      await press(page, '#BTNEDIT');
      await page.fill('#IWDBEDIT2', '一百二');
      await press(page, '#BTNPOST');
      assert.deepEqual((await history(page)).map((l) => l.split('|').slice(0, 2).join('|')),
        ['editor|修改', '（其他程序）|其他程序修改', 'editor|修改']);
      assert.equal(await page.locator('#RECORDHISTORY1 .iw-history-other').count(), 0, 'now on record, with no guess');
    }, dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a file our tables cannot be made in edits as ever and the panel says why', async () => {
  const newer = "CREATE TABLE norvaly_meta (key TEXT PRIMARY KEY, value TEXT);" +
    "INSERT INTO norvaly_meta VALUES ('schema_version', '99');\n";
  await withServer(bzTableSql(rows) + users + newer, async (server) => {
    const page = await openEdit(server);
    assert.match(await page.textContent('#STATUSPANEL1REASON'), /较新版本/);
    assert.match(await page.textContent('#RECORDHISTORY1'), /较新版本/);
    await press(page, '#BTNEDIT');
    assert.ok(Object.values(await panelValues(page)).every((v) => v.locked), 'nothing to store the status in');
    await page.fill('#IWDBEDIT2', '一百改');
    await press(page, '#BTNPOST');
    await press(page, '#BTNNEXT');
    await press(page, '#BTNFIRST');
    assert.equal(await page.inputValue('#IWDBEDIT2'), '一百改');
    assert.deepEqual(page.errors, []);
  });
});
