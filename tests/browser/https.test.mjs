// One walk over HTTPS with a certificate the test makes: login, a search and
// an upload work as over plain HTTP, and the session cookie is Secure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { bzTableSql, launchBrowser, logIn, powerTableSql, settle, toEditPage, withPage } from './server.mjs';

const timeoutMs = 15000;
const editor = { name: 'editor', password: 'ed1tor' };
const sql = bzTableSql([
  { 标准号: 'GB 1-2000', 标准名称: '第一', 使用部门: '检测部', 文件名称: '报告.pdf' },
  { 标准号: 'GB 2-2001', 标准名称: '第二', 使用部门: '检测部', 文件名称: '' },
  { 标准号: 'JJG 3-2002', 标准名称: '第三', 使用部门: '检测部', 文件名称: '' },
]) + powerTableSql + "INSERT INTO power VALUES ('editor', 'ed1tor', '编辑员', '资料编辑', 10);\n";

async function until(what, condition) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }
}

test('login, search and an upload over HTTPS, with a Secure session cookie', { timeout: 60000 }, async () => {
  const browser = await launchBrowser();
  try {
    // The certificate is the test's own, trusted by no one.
    const options = { sql, tls: true, timeoutMs, context: { ignoreHTTPSErrors: true } };
    await withPage(browser, options, async (page, server, context) => {
      assert.match(server.url, /^https:/);
      const folder = path.join(server.dir, 'wwwroot', 'files');
      mkdirSync(folder, { recursive: true });
      const insecure = [];
      page.on('request', (r) => { if (r.url().startsWith('http:')) insecure.push(r.url()); });

      await page.goto(server.url);
      const cookies = await context.cookies();
      assert.equal(cookies.length, 1, JSON.stringify(cookies));
      assert.equal(cookies[0].secure, true);
      assert.equal(cookies[0].httpOnly, true);

      await logIn(page, editor);
      // A login renews the session id; the new cookie is Secure too.
      const renewed = await context.cookies();
      assert.equal(renewed.length, 1);
      assert.equal(renewed[0].secure, true);

      await page.fill('#IWEDIT1', 'GB');
      await settle(page, () => page.click('#IWBUTTON1'));
      await page.waitForFunction(() => document.querySelectorAll('#BZTABLE tr.jqgrow').length === 2);
      const numbers = await page.locator('#BZTABLE td[aria-describedby="BZTABLE_标准号"]').allTextContents();
      assert.deepEqual(numbers, ['GB 1-2000', 'GB 2-2001']);

      await toEditPage(page);
      const bytes = Buffer.alloc(300 * 1024);
      for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + (i >> 10)) & 0xff;
      await page.setInputFiles('#IWBSFILE1', { name: '证书.pdf', mimeType: 'application/pdf', buffer: bytes });
      const upload = page.locator('.fileinput-upload');
      await upload.waitFor({ state: 'visible' });
      await upload.click();
      const saved = path.join(folder, '证书.pdf');
      await until('the file saved in full', () => existsSync(saved) && statSync(saved).size === bytes.length);
      assert.ok(readFileSync(saved).equals(bytes), 'the stored file holds the chosen bytes');
      await page.waitForFunction(() => window.jQuery('.file-preview-success').length === 1);

      assert.deepEqual(insecure, []);
    });
  } finally {
    await browser.close();
  }
});
