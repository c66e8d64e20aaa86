// Opening standards' files from the query page's grid, and what the edit
// page tells editors about the files in the upload folder.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { bzTableSql, launchBrowser, powerTableSql, startServer } from './server.mjs';

const timeoutMs = 15000;
const pdf = Buffer.from('%PDF-1.4\n' + '1 0 obj << /Type /Catalog >> endobj\n'.repeat(2000) + '%%EOF\n');
const rows = [
  { 标准号: 'GB 1-2000', 标准名称: '有文件', 使用部门: '检测部', 文件名称: '报告 1.pdf' },
  { 标准号: 'GB 2-2000', 标准名称: '缺文件', 使用部门: '检测部', 文件名称: '缺失"<b>.pdf' },
  { 标准号: 'GB 3-2000', 标准名称: '无文件名', 使用部门: '公用', 文件名称: null },
];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function withServer(fn) {
  const server = await startServer({ sql: bzTableSql(rows) + powerTableSql });
  const files = path.join(server.dir, 'wwwroot', 'files');
  mkdirSync(files, { recursive: true });
  writeFileSync(path.join(files, '报告 1.pdf'), pdf);
  writeFileSync(path.join(files, '无人引用.txt'), 'x');
  const context = await browser.newContext();
  const errors = [];
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(timeoutMs);
    page.on('pageerror', (e) => errors.push(String(e)));
    await fn(page, context, server);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await server.stop();
  }
}

async function openQuery(page, server) {
  await page.goto(server.url);
  await page.waitForFunction(() => document.querySelectorAll('#BZTABLE tr.jqgrow').length === 3);
}

async function message(page) {
  await page.locator('#IW_MSGBOX .iw-message-text').waitFor({ state: 'visible' });
  const text = await page.textContent('#IW_MSGBOX .iw-message-text');
  await page.click('#IW_MSGBOX button[data-dismiss="modal"]');
  await page.locator('#IW_MSGBOX').waitFor({ state: 'hidden' });
  return text;
}

test('a file name in the results grid opens the file in a new tab; a missing file is said on the page', { timeout: 60000 }, async () => {
  await withServer(async (page, context, server) => {
    await openQuery(page, server);
    const links = await page.$$eval('#BZTABLE a.iw-file-link', (as) =>
      as.map((a) => ({ text: a.textContent, href: a.getAttribute('href'), target: a.target })));
    assert.deepEqual(links, [
      { text: '报告 1.pdf', href: '/$/file/%E6%8A%A5%E5%91%8A%201.pdf', target: '_blank' },
      { text: '缺失"<b>.pdf', href: '/$/file/%E7%BC%BA%E5%A4%B1%22%3Cb%3E.pdf', target: '_blank' },
    ]);

    // The new tab loads the PDF itself (a viewer or a download, as the browser does PDFs).
    const fileResponse = context.waitForEvent('response', (r) => r.url().includes('/$/file/') && r.request().method() === 'GET');
    const [tab] = await Promise.all([context.waitForEvent('page'), page.click('#BZTABLE a.iw-file-link >> nth=0')]);
    const response = await fileResponse;
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'application/pdf');
    assert.equal(response.headers()['x-content-type-options'], 'nosniff');
    // The tab may still be turning into the PDF viewer: ask once it has settled.
    await tab.waitForLoadState();
    let opener;
    for (let i = 0; i < 20 && opener === undefined; i++) {
      opener = await tab.evaluate(() => window.opener).catch(() => undefined);
      if (opener === undefined) await tab.waitForTimeout(100);
    }
    assert.equal(opener, null);
    await tab.close();

    // A missing file: the empty tab closes again and the page says why.
    const [missingTab] = await Promise.all([context.waitForEvent('page'), page.click('#BZTABLE a.iw-file-link >> nth=1')]);
    assert.equal(await message(page), '文件不存在：缺失"<b>.pdf');
    if (!missingTab.isClosed()) await missingTab.waitForEvent('close');
    assert.equal(context.pages().length, 1);

    // What a PDF viewer asks for: a range of the file.
    const part = await page.evaluate(async () => {
      const r = await fetch('/$/file/%E6%8A%A5%E5%91%8A%201.pdf', { headers: { Range: 'bytes=0-7' } });
      return { status: r.status, text: await r.text(), range: r.headers.get('content-range') };
    });
    assert.deepEqual(part, { status: 206, text: '%PDF-1.4', range: `bytes 0-7/${pdf.length}` });
  });
});

test('the edit page marks whether the current record\'s file is uploaded and lists files no record names', { timeout: 60000 }, async () => {
  await withServer(async (page, context, server) => {
    await page.goto(server.url);
    await page.fill('#IWEDIT3', 'admin');
    await page.fill('#IWEDIT4', 'admin123');
    await page.click('#IWBUTTON5');
    await page.locator('#IWEDIT3_FG').waitFor({ state: 'hidden' });
    await page.click('#IWLINK2');
    await page.locator('body[data-iw-form="EditForm"]').waitFor({ state: 'attached' });
    await page.locator('#IW_LOCK').waitFor({ state: 'hidden' });

    const mark = page.locator('#FILEMARK');
    assert.equal((await mark.textContent()).trim(), '文件已在上传文件夹中');
    await page.click('#BTNNEXT');
    await page.waitForFunction(() => document.getElementById('IWDBEDIT1').value === 'GB 2-2000');
    await page.waitForFunction(() => document.getElementById('FILEMARK').textContent.includes('没有此文件'));
    await page.click('#BTNNEXT');
    await page.waitForFunction(() => document.getElementById('IWDBEDIT1').value === 'GB 3-2000');
    await page.waitForFunction(() => document.getElementById('FILEMARK').textContent.trim() === '');

    await page.click('#UNREFERENCEDFILES');
    assert.equal(await message(page), '上传文件夹中有 1 个文件没有任何记录引用：\n无人引用.txt');
  });
});
