// The register's own pages in a real browser: 查新 by an editor, 归档 and
// its restore by an administrator, 统计 with its tables and charts, the
// role checks, and the pages' answer when the tables cannot be used.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  bzTableSql, lastAlert, launchBrowser, messageText, onPage, openEditPage, powerTableSql, press, withPage,
} from './server.mjs';

const admin = { name: 'admin', password: 'admin123' };
const editor = { name: 'editor', password: 'ed1tor' };
const usersSql = powerTableSql + "INSERT INTO power VALUES ('editor', 'ed1tor', '编辑员', '资料编辑', 10);\n";

// As an existing laboratory's register: BZ and power only.
const rows = [
  { 标准号: 'GB/T 1-2020', 标准名称: '标准化工作导则', 使用部门: '检测部', 文件名称: 'gb1.pdf' },
  { 标准号: 'GB/T 2-2019', 标准名称: '钢的成品化学成分', 使用部门: '检验部', 文件名称: 'gb2.pdf' },
  { 标准号: 'GB/T 3-2018', 标准名称: '普通螺纹收尾', 使用部门: '检测部', 文件名称: 'gb3.pdf' },
  { 标准号: 'GB/T 4-2017', 标准名称: '紧固件', 使用部门: '公用', 文件名称: 'gb4.pdf' },
];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function withServer(sql, fn, options = {}) {
  return withPage(browser, { sql, ...options }, fn);
}

// Cells of a table's body rows, as text.
function tableRows(page, selector) {
  return page.locator(`${selector} tbody tr`).evaluateAll((trs) =>
    trs.map((tr) => [...tr.children].map((c) => c.textContent.trim())));
}

test('an editor marks two due standards 被代替 and they leave the list; 统计 then counts them', { timeout: 60000 }, async () => {
  await withServer(bzTableSql(rows) + usersSql, async (page, server) => {
    await openEditPage(page, server, editor);
    assert.equal(await page.locator('#ARCHIVELINK').isVisible(), false, '归档 is for administrators only');
    await page.click('#REVIEWLINK');
    await onPage(page, 'ReviewPage');
    assert.equal(await page.locator('.iw-due-count').textContent(), '超过 12 个月未查新或从未查新的标准：共 4 条');
    const due = await tableRows(page, '#DUETABLE');
    assert.deepEqual(due.map((r) => [r[1], r[3], r[5]]), rows.map((r) => [r.标准号, r.使用部门, '从未查新']));

    // Refused before anything is written: nothing checked, then 被代替 without the replacing standard.
    await press(page, '#MARKBUTTON');
    assert.equal(await messageText(page), '请先勾选要标记为已查新的标准。');
    await page.check('#DUETABLE_R0');
    await page.check('#DUETABLE_R1');
    await page.selectOption('#RESULTSELECT', '被代替');
    await press(page, '#MARKBUTTON');
    assert.equal(await messageText(page), '结果为“被代替”时，请填写代替标准。');
    assert.equal((await tableRows(page, '#DUETABLE')).length, 4);

    await page.fill('#REPLACEDBYINPUT', 'GB/T 9-2024');
    await page.fill('#NOTEINPUT', '年度查新');
    await press(page, '#MARKBUTTON');
    assert.equal(await lastAlert(page), '已记录 2 条查新。');
    assert.equal(await page.locator('.iw-due-count').textContent(), '超过 12 个月未查新或从未查新的标准：共 2 条');
    assert.deepEqual((await tableRows(page, '#DUETABLE')).map((r) => r[1]), ['GB/T 3-2018', 'GB/T 4-2017']);
    assert.equal(await page.locator('#DUETABLE input.iw-row-check:checked').count(), 0, 'the redrawn list starts unchecked');

    // 全选 checks every row and unchecking one clears it again.
    await page.check('#DUETABLE_ALL');
    assert.equal(await page.locator('#DUETABLE_CHECKED').inputValue(), '0,1');
    await page.uncheck('#DUETABLE_R1');
    assert.equal(await page.locator('#DUETABLE_ALL').isChecked(), false);
    assert.equal(await page.locator('#DUETABLE_CHECKED').inputValue(), '0');

    // The review record opens in a new tab.
    assert.deepEqual(await page.locator('.iw-review-record a').evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.target])),
      [['/$/review-list?print=1', '_blank'], ['/$/review.xlsx', '_blank'], ['/$/review.csv', '_blank']]);

    await page.click('#EDITLINK');
    await onPage(page, 'EditForm');
    await page.click('#SUMMARYLINK');
    await onPage(page, 'SummaryPage');
    const tables = await page.locator('.iw-summary-table').evaluateAll((ts) => ts.map((t) =>
      Object.fromEntries([...t.tBodies[0].rows].map((r) => [r.cells[0].textContent, Number(r.cells[1].textContent)]))));
    assert.equal(tables[0]['现行'], 2);
    assert.equal(tables[0]['被代替'], 2);
    assert.equal(tables[0]['废止'], 0);
    assert.equal(tables[0]['合计'], 4);
    assert.deepEqual(tables[1], { 检测部: 2, 检验部: 1, 公用: 1 });
    assert.match(await page.locator('.iw-summary-overdue').textContent(), /超过 12 个月未查新或从未查新）：2 条，共 4 条标准/);
    const drawn = await page.evaluate(() => ['CHARTS_STATUS', 'CHARTS_DEPARTMENT'].map((id) => {
      const canvas = document.getElementById(id);
      const chart = window.Chart && window.Chart.getChart(canvas);
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      return { width: canvas.width, labels: chart ? chart.data.labels : null, painted: pixels.some((v) => v !== 0) };
    }));
    assert.deepEqual(drawn.map((d) => d.labels), [['现行', '即将实施', '废止', '被代替', '待确认'], ['检测部', '公用', '检验部']]);
    for (const d of drawn) assert.ok(d.width > 0 && d.painted, 'the chart is drawn');

    // 归档 refuses an editor even when asked directly, and the query page takes its place.
    await page.click('#EDITLINK');
    await onPage(page, 'EditForm');
    await page.evaluate(() => window.iwbs.sendEvent('ARCHIVELINK', 'click'));
    await onPage(page, 'MainForm');
    assert.equal(await lastAlert(page), '没有此权限或未登录！');
  });
});

test('an administrator deletes a record, finds it in 归档, restores it and sees it on the edit page again', {
  timeout: 60000,
}, async () => {
  await withServer(bzTableSql(rows) + usersSql, async (page, server) => {
    await openEditPage(page, server, admin);
    assert.equal(await page.locator('#IWDBEDIT1').inputValue(), 'GB/T 1-2020');
    await press(page, '#IWBSBUTTON2');
    assert.equal(await page.locator('#IWDBEDIT1').inputValue(), 'GB/T 2-2019');

    await page.click('#ARCHIVELINK');
    await onPage(page, 'ArchivePage');
    let archived = await tableRows(page, '#ARCHIVETABLE');
    assert.equal(archived.length, 1);
    assert.deepEqual(archived[0].slice(1, 6), ['admin', 'GB/T 1-2020', '标准化工作导则', '检测部', 'gb1.pdf']);
    assert.match(archived[0][0], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.match(await page.locator('.iw-archive-count').textContent(), /文件仍留在上传文件夹中/);

    await press(page, '#ARCHIVETABLE_R0');
    assert.equal(await lastAlert(page), '已恢复标准号“GB/T 1-2020”的记录。');
    archived = await tableRows(page, '#ARCHIVETABLE');
    assert.match(archived[0][6], /^已恢复 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d admin$/);
    assert.equal(await page.locator('#ARCHIVETABLE button').count(), 0, 'a restored record cannot be restored twice');

    await page.click('#EDITLINK');
    await onPage(page, 'EditForm');
    await page.fill('#TIWADVEDIT1', 'GB/T 1');
    await press(page, '#IWBUTTON2');
    assert.equal(await page.locator('#IWDBEDIT1').inputValue(), 'GB/T 1-2020');
    assert.equal(await page.locator('#IWDBEDIT2').inputValue(), '标准化工作导则');
  });
});

test('with tables the program cannot use, each page says why and offers nothing to do', { timeout: 60000 }, async () => {
  const newer = "CREATE TABLE norvaly_meta (key TEXT PRIMARY KEY, value);\n" +
    "INSERT INTO norvaly_meta VALUES ('schema_version', 99);\n";
  await withServer(bzTableSql(rows) + usersSql + newer, async (page, server) => {
    await openEditPage(page, server, admin);
    for (const [link, form] of [['#REVIEWLINK', 'ReviewPage'], ['#SUMMARYLINK', 'SummaryPage'], ['#ARCHIVELINK', 'ArchivePage']]) {
      await page.click(link);
      await onPage(page, form);
      assert.match(await page.locator('#NOTICE .alert').textContent(), /^此页面暂不可用：.*较新版本/);
      assert.equal(await page.locator('#CONTENT').isVisible(), false, form);
      await page.click('#EDITLINK');
      await onPage(page, 'EditForm');
    }
  });
});

test('a register with more due standards than the list shows: 全选 marks the shown ones and the rest move up', { timeout: 90000 }, async () => {
  const many = Array.from({ length: 1500 }, (_, i) =>
    ({ 标准号: `Q/${String(i).padStart(4, '0')}`, 标准名称: `名称${i}`, 使用部门: '公用', 文件名称: '' }));
  await withServer(bzTableSql(many) + usersSql, async (page, server) => {
    await openEditPage(page, server, editor);
    await page.click('#REVIEWLINK');
    await onPage(page, 'ReviewPage');
    const count = page.locator('.iw-due-count');
    assert.equal(await count.textContent(),
      '超过 12 个月未查新或从未查新的标准：共 1500 条（下表列出前 1000 条，标记后其余的依次列出）');
    assert.equal(await page.locator('#DUETABLE tbody tr').count(), 1000);
    // One value carries every checked row, however many.
    await page.check('#DUETABLE_ALL');
    await press(page, '#MARKBUTTON');
    assert.equal(await lastAlert(page), '已记录 1000 条查新。');
    assert.equal(await count.textContent(), '超过 12 个月未查新或从未查新的标准：共 500 条');
    const left = await tableRows(page, '#DUETABLE');
    assert.deepEqual([left.length, left[0][1], left.at(-1)[1]], [500, 'Q/1000', 'Q/1499']);
  });
});

test('a review is due again after the months the setting gives', { timeout: 60000 }, async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'norvaly-review-'));
  const dueNumbers = async (page, server) => {
    await openEditPage(page, server, editor);
    await page.click('#REVIEWLINK');
    await onPage(page, 'ReviewPage');
    return (await tableRows(page, '#DUETABLE')).map((r) => r[1]);
  };
  try {
    // Reviewed 200 days ago, by the server's clock of then.
    await withServer(bzTableSql(rows) + usersSql, async (page, server) => {
      await dueNumbers(page, server);
      await page.check('#DUETABLE_R0');
      await press(page, '#MARKBUTTON');
      assert.equal(await lastAlert(page), '已记录 1 条查新。');
    }, { dir, args: ['--clock-offset', String(-200 * 86400)] });
    await withServer(undefined, async (page, server) => {
      assert.deepEqual(await dueNumbers(page, server), rows.slice(1).map((r) => r.标准号));
    }, { dir });
    await withServer(undefined, async (page, server) => {
      assert.deepEqual(await dueNumbers(page, server), rows.map((r) => r.标准号));
      assert.equal(await page.locator('.iw-due-count').textContent(), '超过 6 个月未查新或从未查新的标准：共 4 条');
    }, { dir, args: ['--review-months', '6'] });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
