// Uploading standards' files from the edit page in a real browser, through
// the page's own file widget: the bytes that land in wwwroot/files must be
// exactly the chosen files', under their own (Chinese) names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { bzTableSql, launchBrowser, openEditPage, powerTableSql, withPage } from './server.mjs';

const timeoutMs = 15000;
const editor = { name: 'editor', password: 'ed1tor' };
const sql = bzTableSql([{ 标准号: 'GB 1-2000', 标准名称: '第一', 使用部门: '检测部', 文件名称: '报告.pdf' }]) +
  powerTableSql + "INSERT INTO power VALUES ('editor', 'ed1tor', '编辑员', '资料编辑', 10);\n";

// Every byte value, in an order that also catches a shifted or dropped byte,
// and a run of CR LF and dashes that looks like a part boundary.
function binaryBytes() {
  const all = Buffer.alloc(256 * 257);
  for (let i = 0; i < all.length; i++) all[i] = (i * 7 + (i >> 8)) & 0xff;
  return Buffer.concat([all, Buffer.from('\r\n------WebKitFormBoundary\r\n--\r\n'), Buffer.from([0, 13, 10, 45, 45])]);
}

function pdfBytes() {
  const text = '%PDF-1.4\n% 报告\n' + '1 0 obj << /Type /Catalog >> endobj\n'.repeat(3000) + '%%EOF\n';
  return Buffer.from(text, 'utf8');
}

// The saved file, once it has its full size; null until then.
function savedFile(folder, name, size) {
  const file = path.join(folder, name);
  if (!existsSync(file) || statSync(file).size !== size) return null;
  return readFileSync(file);
}

// Polls a condition of this process (the browser's own waits cannot see it).
async function until(what, condition, limitMs = timeoutMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (condition()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => { setTimeout(resolve, 50); });
  }
}

test('two files chosen in the edit page\'s file widget are stored byte for byte under their names', { timeout: 30000 }, async () => {
  const browser = await launchBrowser();
  const files = [
    { name: 'bytes.bin', mimeType: 'application/octet-stream', buffer: binaryBytes() },
    { name: '报告.pdf', mimeType: 'application/pdf', buffer: pdfBytes() },
  ];
  try {
    await withPage(browser, { sql, timeoutMs }, async (page, server) => {
      // The working folder of an installation has its upload folder already.
      const folder = path.join(server.dir, 'wwwroot', 'files');
      mkdirSync(folder, { recursive: true });
      const uploads = [];
      const events = [];
      page.on('request', (r) => {
        const url = new URL(r.url());
        if (r.method() !== 'POST') return;
        if (url.pathname.startsWith('/$iwbs/'))
          uploads.push({ target: url.pathname + url.search, reply: r.response() });
        if (url.pathname === '/$/event') {
          let event;
          try { event = JSON.parse(r.postData() ?? ''); } catch { event = r.postData(); }
          events.push({ event, reply: r.response() });
        }
      });

      await openEditPage(page, server, editor);
      events.length = 0;

      // Choosing files stores nothing yet.
      await page.setInputFiles('#IWBSFILE1', files);
      const upload = page.locator('.fileinput-upload');
      await upload.waitFor({ state: 'visible' });
      assert.deepEqual(readdirSync(folder), []);
      assert.deepEqual(uploads, []);
      await upload.click();

      await until('both files saved in full', () => files.every((f) => savedFile(folder, f.name, f.buffer.length)));
      for (const f of files)
        assert.ok(savedFile(folder, f.name, f.buffer.length).equals(f.buffer), `${f.name} holds the chosen bytes`);

      // Each upload is followed by its "fileuploaded" event, answered by the page.
      const uploaded = () => events.filter((e) => e.event && e.event.event === 'fileuploaded');
      await until('two fileuploaded events', () => uploaded().length === 2);
      for (const e of uploaded()) {
        assert.equal(e.event.control, 'IWBSFILE1');
        const reply = await e.reply;
        assert.equal(reply?.status(), 200);
        const answer = await reply.json();
        assert.equal(answer.error, undefined);
        assert.ok(Array.isArray(answer.ops), JSON.stringify(answer));
      }
      assert.deepEqual(events.map((e) => e.event.event), ['fileuploaded', 'fileuploaded']);

      assert.deepEqual(uploads.map((u) => u.target), Array(2).fill('/$iwbs/IWBSFILE1.uploadUrl?IWFileUploader=true'));
      for (const u of uploads) {
        const reply = await u.reply;
        assert.equal(reply?.status(), 200);
        assert.deepEqual(await reply.json(), { id: '1' });
      }
      await page.waitForFunction(() => window.jQuery('.file-preview-success').length === 2);
      assert.equal(await page.locator('.file-preview-error, .kv-fileinput-error:visible').count(), 0);
      // Nothing but the two files is left in the folder: no spooled parts.
      assert.deepEqual(readdirSync(folder).sort(), files.map((f) => f.name).sort());
    });
  } finally {
    await browser.close();
  }
});
