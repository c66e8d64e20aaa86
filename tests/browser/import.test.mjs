// 导入 in a real browser: an editor sends a CSV, reads every row's outcome,
// confirms, and finds the records and their history; a refused file says
// why; visitors and users who may not edit cannot send a file at all.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { bzTableSql, launchBrowser, onPage, openEditPage, powerTableSql, settle, withPage } from './server.mjs';

const editor = { name: 'editor', password: 'ed1tor' };
const usersSql = powerTableSql +
  "INSERT INTO power VALUES ('editor', 'ed1tor', '编辑员', '资料编辑', 10);\n" +
  "INSERT INTO power VALUES ('reader', 'r3ader', '查阅员', '查询', 10);\n";

const rows = [
  { 标准号: 'GB/T 1-2020', 标准名称: '标准化工作导则', 使用部门: '检测部', 文件名称: 'gb1.pdf' },
  { 标准号: 'GB/T 2-2019', 标准名称: '钢的成品化学成分', 使用部门: '检验部', 文件名称: 'gb2.pdf' },
];

// With a BOM and CRLF, as Excel saves "CSV UTF-8"; blanks around a header and a column we do not read.
const csv = '\uFEFF标准号, 标准名称 ,使用部门,状态,实施日期,颜色\r\n' +
  'GB/T 1-2020,标准化工作导则,检测部,,,红\r\n' +
  'GB/T 2-2019,钢的成品化学成分（2024版）,检验部,废止,,蓝\r\n' +
  'GB/T 9-2024,"新标准, 第一部分",检测部,即将实施,2025/7/1,\r\n' +
  'GB/T 10-2024,十号,检测部,,2025-02-30,\r\n';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// `stored` reads the database once the server has stopped: it keeps the file locked while it runs.
async function withServer(sql, fn, stored = () => {}) {
  const dir = mkdtempSync(path.join(tmpdir(), 'norvaly-import-'));
  try {
    await withPage(browser, { sql, dir }, fn);
    stored(path.join(dir, 'wwwroot', 'DB', 'BZ.DB'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// As the editor, from the edit page's link.
async function openImportPage(page, server) {
  await openEditPage(page, server, editor);
  await page.click('#IMPORTLINK');
  await onPage(page, 'ImportPage');
}

// Chooses the file and sends it; resolves once the page shows what came of it.
async function upload(page, name, content) {
  const before = await page.locator('#SUMMARY').innerHTML();
  await page.setInputFiles('#UPLOADBLOCK_FILE', { name, mimeType: 'application/octet-stream', buffer: Buffer.from(content) });
  await page.click('#UPLOADBLOCK_SEND');
  await page.waitForFunction((html) => document.getElementById('SUMMARY').innerHTML !== html, before);
  await page.locator('#IW_LOCK').waitFor({ state: 'hidden' });
}

function tableRows(page, selector) {
  return page.locator(`${selector} tbody tr`).evaluateAll((trs) =>
    trs.map((tr) => [...tr.children].map((c) => c.innerText.trim())));
}

function select(dbPath, sql) {
  const result = spawnSync('sqlite3', ['-separator', '|', dbPath, sql], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout.trim().split('\n').filter((l) => l !== '');
}

async function importAnswer(page, headers = {}) {
  return page.evaluate(async (h) => {
    const r = await fetch('/$/import', { method: 'POST', body: '标准号\nGB 1\n', headers: { 'X-File-Name': 'a.csv', ...h } });
    return [r.status, await r.text()];
  }, headers);
}

test('an editor uploads a CSV, reads each row\'s outcome, confirms, and the records and their history are there', {
  timeout: 60000,
}, async () => {
  await withServer(bzTableSql(rows) + usersSql, async (page, server) => {
    await openImportPage(page, server);
    assert.equal(await page.locator('#CONFIRMBUTTON').isVisible(), false, 'nothing to confirm before a file');

    // A file without 标准号 is refused and says why.
    await upload(page, '旧表.csv', '编号,名称\r\n1,一\r\n');
    assert.match(await page.locator('#SUMMARY .alert-danger').textContent(), /^文件“旧表\.csv”不能导入：文件的表头中没有“标准号”列/);
    assert.equal(await page.locator('#CONFIRMBUTTON').isVisible(), false);

    await upload(page, '标准清单.csv', csv);
    assert.equal(await page.locator('.iw-import-counts').textContent(),
      '文件“标准清单.csv”共 4 行：新增 1 条，修改 1 条，无变化 1 条，拒绝 1 条。');
    assert.match(await page.locator('#SUMMARY .alert-info').textContent(), /已忽略：“颜色”/);
    assert.match(await page.locator('#SUMMARY .alert-warning').textContent(), /只写入新增和修改的 2 条；被拒绝的 1 行不会写入/);
    assert.deepEqual(await tableRows(page, '#ROWS'), [
      ['2', 'GB/T 1-2020', '无变化', ''],
      ['3', 'GB/T 2-2019', '修改', '标准名称：钢的成品化学成分 → 钢的成品化学成分（2024版）\n状态：现行 → 废止'],
      ['4', 'GB/T 9-2024', '新增', '标准号：GB/T 9-2024\n标准名称：新标准, 第一部分\n使用部门：检测部\n状态：即将实施\n实施日期：2025-07-01'],
      ['5', 'GB/T 10-2024', '拒绝', '日期无效：实施日期“2025-02-30”不是日期，请写成 2024-01-31'],
    ]);

    await settle(page, () => page.click('#CONFIRMBUTTON'));
    await page.locator('#IW_LOCK').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#SUMMARY .alert-success').textContent(),
      '已导入文件“标准清单.csv”：新增 1 条，修改 1 条，共写入 2 条记录；被拒绝的 1 行未写入。');
    assert.equal(await page.locator('#CONFIRMBUTTON').isVisible(), false);

    // The query page's list, read before the import, and the edit page see it at once.
    await page.click('#IWLINK1');
    await onPage(page, 'MainForm');
    await page.locator('#BZTABLE tr.jqgrow', { hasText: 'GB/T 9-2024' }).waitFor();
    assert.match(await page.locator('#BZTABLE tr.jqgrow', { hasText: 'GB/T 9-2024' }).textContent(), /新标准, 第一部分/);
    assert.match(await page.locator('#BZTABLE tr.jqgrow', { hasText: 'GB/T 2-2019' }).textContent(), /（2024版）/);
    await page.click('#IWLINK2');
    await onPage(page, 'EditForm');
    await page.fill('#TIWADVEDIT1', 'GB/T 9');
    await settle(page, () => page.click('#IWBUTTON2'));
    await page.locator('#IW_LOCK').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#IWDBEDIT2').inputValue(), '新标准, 第一部分');
  }, (dbPath) => {
    assert.deepEqual(select(dbPath, 'SELECT 标准号, 标准名称, 使用部门 FROM BZ ORDER BY rowid'), [
      'GB/T 1-2020|标准化工作导则|检测部', 'GB/T 2-2019|钢的成品化学成分（2024版）|检验部', 'GB/T 9-2024|新标准, 第一部分|检测部']);
    assert.deepEqual(select(dbPath, 'SELECT number, status, effective FROM norvaly_status ORDER BY number'),
      ['GB/T 2-2019|废止|', 'GB/T 9-2024|即将实施|2025-07-01']);
    assert.deepEqual(select(dbPath, 'SELECT user, number, action FROM norvaly_history ORDER BY id'), [
      'editor|GB/T 2-2019|修改', 'editor|GB/T 2-2019|状态', 'editor|GB/T 9-2024|新增', 'editor|GB/T 9-2024|状态']);
  });
});

test('a visitor and a user who may not edit cannot send a file to import', { timeout: 60000 }, async () => {
  await withServer(bzTableSql(rows) + usersSql, async (page, server) => {
    await page.goto(server.url);
    await onPage(page, 'MainForm');
    assert.deepEqual(await importAnswer(page), [403, '没有此权限或未登录！']);
    await page.fill('#IWEDIT3', 'reader');
    await page.fill('#IWEDIT4', 'r3ader');
    await page.click('#IWBUTTON5');
    await page.locator('#IWEDIT3_FG').waitFor({ state: 'hidden' });
    assert.deepEqual(await importAnswer(page), [403, '没有此权限或未登录！']);
  }, (dbPath) => assert.deepEqual(select(dbPath, 'SELECT count(*) FROM BZ'), ['2']));
});

// An XLSX as a spreadsheet program writes it (shared strings, styles, a date
// cell), and the same with a formula, which is refused.
function xlsx(formula) {
  const script = `
import datetime, io, sys, xlsxwriter
out = io.BytesIO()
book = xlsxwriter.Workbook(out, {'in_memory': True})
sheet = book.add_worksheet('清单')
sheet.write_row(0, 0, ['标准号', '标准名称', '实施日期'])
sheet.write_row(1, 0, ['GB/T 30-2025', '三十号'])
sheet.write_datetime(1, 2, datetime.date(2025, 7, 1), book.add_format({'num_format': 'yyyy-mm-dd'}))
if ${formula ? 'True' : 'False'}: sheet.write_formula(2, 0, '="GB/T "&31')
book.close()
sys.stdout.buffer.write(out.getvalue())
`;
  // Debian's python3, where scripts/install-deps.sh puts python3-xlsxwriter.
  const result = spawnSync('/usr/bin/python3', ['-c', script]);
  assert.equal(result.status, 0, String(result.stderr));
  return result.stdout;
}

test('an XLSX from a spreadsheet program is previewed with its date; one with a formula is refused', {
  timeout: 60000,
}, async () => {
  await withServer(bzTableSql(rows) + usersSql, async (page, server) => {
    await openImportPage(page, server);
    await upload(page, '公式.xlsx', xlsx(true));
    assert.match(await page.locator('#SUMMARY .alert-danger').textContent(), /第 3 行有公式单元格/);
    await upload(page, '清单.xlsx', xlsx(false));
    assert.deepEqual(await tableRows(page, '#ROWS'),
      [['2', 'GB/T 30-2025', '新增', '标准号：GB/T 30-2025\n标准名称：三十号\n实施日期：2025-07-01']]);
    assert.equal(await page.locator('#CONFIRMBUTTON').isVisible(), true);
  });
});
