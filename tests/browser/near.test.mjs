// Near matches on the query page: offered under an empty grid, shown in the
// same grid marked as near, gone with the next 查询; never asked for when
// the search finds rows.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { bzTableSql, launchBrowser, startServer } from './server.mjs';

const timeoutMs = 10000;
let browser;

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const rows = [
  { 标准号: 'GB/T 1040.2-2022', 标准名称: '塑料 拉伸性能的测定 第2部分', 使用部门: '公用', 文件名称: 'GBT1040.2.pdf' },
  { 标准号: 'GB/T 10125-2021', 标准名称: '人造气氛腐蚀试验 盐雾试验', 使用部门: '公用', 文件名称: '' },
  { 标准号: 'GB/T 1040-1992', 标准名称: '塑料拉伸性能试验方法', 使用部门: '公用', 文件名称: null },
  { 标准号: 'DB31/GB/T 1040-2019', 标准名称: '塑料管材', 使用部门: '公用', 文件名称: '' },
  { 标准号: 'JJG <i>1</i>', 标准名称: '<b>粗</b> 标记 <img src=x onerror="window.__x=1">', 使用部门: '公用',
    文件名称: '<i>f</i>.pdf' },
];

async function withPage(fn) {
  const server = await startServer({ sql: bzTableSql(rows) });
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(timeoutMs);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.asked = [];
  page.on('request', (r) => { if (r.url().includes('/$/near')) page.asked.push(decodeURIComponent(r.url())); });
  try {
    await page.goto(server.url);
    await gridOf(page, rows.length);
    await fn(page);
    assert.deepEqual(errors, []);
    assert.equal(await page.evaluate(() => window.__x), undefined);
  } finally {
    await context.close();
    await server.stop();
  }
}

// Waits for the grid, drawn by the latest script or filled anew, to hold n rows.
async function gridOf(page, n) {
  await page.waitForFunction((n) => {
    const t = document.getElementById('BZTABLE');
    return !!t && !t.stale && t.p?.records === n && t.querySelectorAll('tr.jqgrow').length === Math.min(n, t.p.rowNum);
  }, n);
}

async function search(page, number, name, expected) {
  await page.fill('#IWEDIT1', number);
  await page.fill('#IWEDIT2', name);
  await page.evaluate(() => { document.getElementById('BZTABLE').stale = true; });
  await page.click('#IWBUTTON1');
  await gridOf(page, expected);
}

function shown(page) {
  return page.$$eval('#BZTABLE tr.jqgrow', (trs) => trs.map((tr) => ({
    no: tr.querySelector('td[aria-describedby="BZTABLE_no"]').textContent,
    number: tr.querySelector('td[aria-describedby="BZTABLE_标准号"]').textContent,
    name: tr.querySelector('td[aria-describedby="BZTABLE_标准名称"]').textContent,
    near: tr.classList.contains('iw-near-row'),
  })));
}

async function offerText(page) {
  const offer = page.locator('#BZTABLE_WRP .iw-near-offer');
  await offer.waitFor({ state: 'visible' });
  return (await offer.innerText()).replace(/\s+/g, ' ').trim();
}

test('an empty search offers near matches; one click shows them marked, best first; 查询 returns to exact',
  { timeout: 60000 }, async () => {
    await withPage(async (page) => {
      await search(page, 'ＧＢ／Ｔ　１０４０', '', 0);
      assert.equal(await offerText(page), '没有完全匹配的标准。查看 3 条近似结果');
      assert.deepEqual(page.asked, [`${new URL(page.url()).origin}/$/near?number=ＧＢ／Ｔ　１０４０&name=`]);
      assert.equal(await page.locator('#BZTABLE tr.jqgrow').count(), 0);  // the grid stays empty until asked

      await page.click('#BZTABLE_WRP .iw-near-show');
      await gridOf(page, 3);
      assert.deepEqual(await shown(page), [
        { no: '1', number: 'GB/T 1040-1992', name: '塑料拉伸性能试验方法', near: true },
        { no: '2', number: 'GB/T 1040.2-2022', name: '塑料 拉伸性能的测定 第2部分', near: true },
        { no: '3', number: 'DB31/GB/T 1040-2019', name: '塑料管材', near: true },
      ]);
      const note = page.locator('#BZTABLE_WRP .iw-near-note');
      assert.equal(await note.innerText(), '以下为近似结果，并非完全匹配：共 3 条，最接近的在前。');
      assert.ok(await note.evaluate((el) => el === document.activeElement));
      assert.equal(await page.locator('#gbox_BZTABLE.iw-near').count(), 1);
      assert.equal(await page.locator('#BZTABLE_WRP .iw-near-offer').count(), 0);
      assert.deepEqual(await page.$$eval('#BZTABLE a.iw-file-link', (as) => as.map((a) => a.getAttribute('href'))),
        ['/$/file/GBT1040.2.pdf']);

      // A search that finds rows: the plain grid, no offer, no mark, nothing asked.
      page.asked.length = 0;
      await search(page, 'GB/T 1040', '', 3);
      assert.deepEqual((await shown(page)).map((r) => [r.number, r.near]),
        [['GB/T 1040.2-2022', false], ['GB/T 1040-1992', false], ['DB31/GB/T 1040-2019', false]]);
      await page.waitForTimeout(300);
      assert.equal(await page.locator('.iw-near-offer, .iw-near-note, #gbox_BZTABLE.iw-near').count(), 0);
      assert.deepEqual(page.asked, []);

      // Nothing near either: said, with nothing to click.
      await search(page, 'ZZ9999', '盐雾', 0);
      assert.equal(await offerText(page), '没有完全匹配的标准，也没有近似的标准。');
      assert.equal(await page.locator('.iw-near-show').count(), 0);
    });
  });

test('near rows of hostile keywords and values are shown as text, never as markup', { timeout: 60000 }, async () => {
  await withPage(async (page) => {
    await search(page, '', '标记 <b>粗</b>', 0);
    assert.equal(await offerText(page), '没有完全匹配的标准。查看 1 条近似结果');
    await page.click('#BZTABLE_WRP .iw-near-show');
    await gridOf(page, 1);
    assert.deepEqual(await shown(page), [
      { no: '1', number: 'JJG <i>1</i>', name: '<b>粗</b> 标记 <img src=x onerror="window.__x=1">', near: true },
    ]);
    assert.equal(await page.locator('#BZTABLE b, #BZTABLE i, #BZTABLE img').count(), 0);
    assert.equal(await page.locator('#BZTABLE a.iw-file-link').innerText(), '<i>f</i>.pdf');

    // Wildcards and quotes are plain text: near to nothing here.
    for (const number of ['%', "'", '_']) {
      await search(page, number, '', 0);
      assert.equal(await offerText(page), '没有完全匹配的标准，也没有近似的标准。');
    }
  });
});
