// The query page's login, logout, edit link, side buttons and cell alerts in a real browser.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { bzTableSql, launchBrowser, powerTableSql, settle, sqlText, startServer } from './server.mjs';

const timeoutMs = 10000;
const wrongLogin = '用户名和密码错误!';
const noRight = '没有此权限或未登录！';

const users = {
  admin: { name: 'admin', password: 'admin123', display: '系统管理员' },
  editor: { name: 'editor', password: 'ed1tor', display: '<b>粗</b>&amp;', power: '资料编辑' },
  reader: { name: 'reader', password: 'reader1', display: '读者甲', power: '查询' },
  nobody: { name: 'nobody', password: 'nobody1', display: '无权者', power: null },
};
const bzRows = [
  { 标准号: 'GB 1-2000', 标准名称: '第一', 使用部门: '检测部', 文件名称: 'a.pdf' },
  { 标准号: 'GB/T 2-2001', 标准名称: '第二', 使用部门: '检测部', 文件名称: 'b.pdf' },
  { 标准号: 'HJ 3-2002', 标准名称: '第三', 使用部门: '检测部', 文件名称: 'c.pdf' },
];
const fixtureSql = bzTableSql(bzRows) + powerTableSql +
  [users.editor, users.reader, users.nobody].map((u) =>
    `INSERT INTO power VALUES (${[u.name, u.password, u.display, u.power].map(sqlText).join(', ')}, 10);\n`).join('');

// Seconds to add to the clock so that the server's local hour becomes `hour`;
// half past leaves the hour half an hour to run.
function offsetToHour(hour) {
  const now = new Date();
  const target = new Date(now);
  target.setHours(hour, 30, 0, 0);
  return String(Math.round((target - now) / 1000));
}

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer({ sql: fixtureSql, args: ['--clock-offset', offsetToHour(9)] });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Toasts fade out on their own, so every one shown is logged as it appears.
function logToasts() {
  window.__toasts = [];
  const seen = new WeakSet();
  new MutationObserver(() => {
    for (const t of document.querySelectorAll('.toast')) {
      if (seen.has(t)) continue;
      seen.add(t);
      window.__toasts.push({ error: t.classList.contains('toast-error'), text: t.querySelector('.toast-message')?.textContent });
    }
  }).observe(document, { childList: true, subtree: true });
}

async function newPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(timeoutMs);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

// Runs fn with a page of a fresh browser context on the shared server (or the one given).
async function withPage(fn, on = server) {
  const context = await browser.newContext();
  await context.addInitScript(logToasts);
  try {
    await fn(await newPage(context), context);
  } catch (e) {
    if (e instanceof Error) e.message += `\n--- server output ---\n${on.output()}`;
    throw e;
  } finally {
    await context.close();
  }
}

async function waitForGrid(page, records) {
  await page.waitForFunction((n) => {
    const t = document.getElementById('BZTABLE');
    return !!t && !t.stale && t.p?.records === n && t.querySelectorAll('tr.jqgrow').length === n;
  }, records);
}

async function open(page) {
  await page.goto(server.url);
  await waitForGrid(page, bzRows.length);
}

function gridNumbers(page) {
  return page.evaluate(() => document.getElementById('BZTABLE').p.data.map((r) => r.标准号));
}

function look(page) {
  return page.evaluate(() => {
    const $ = window.jQuery;
    return {
      form: document.body.dataset.iwForm,
      nameShown: $('#IWEDIT3_FG').is(':visible') && $('#IWEDIT3').is(':visible'),
      passwordShown: $('#IWEDIT4_FG').is(':visible') && $('#IWEDIT4').is(':visible'),
      name: $('#IWEDIT3').val(),
      password: $('#IWEDIT4').val(),
      label: document.getElementById('IWBSLABEL1').textContent,
      loginEnabled: !document.getElementById('IWBUTTON5').disabled,
      logoutEnabled: !document.getElementById('IWBUTTON6').disabled,
      messageBox: $('#IW_MSGBOX').is(':visible'),
    };
  });
}

const loggedOut = (name, password) => ({
  form: 'MainForm', nameShown: true, passwordShown: true, name, password,
  label: '', loginEnabled: true, logoutEnabled: true, messageBox: false,
});
const loggedIn = (user, word = '上午') => ({
  form: 'MainForm', nameShown: false, passwordShown: false,
  label: `${word}好,${user.display}`, loginEnabled: false, logoutEnabled: true, messageBox: false,
});

async function assertLook(page, want) {
  const got = await look(page);
  assert.deepEqual(Object.fromEntries(Object.keys(want).map((k) => [k, got[k]])), want);
}

async function login(page, user, { name = user.name, password = user.password } = {}) {
  await page.fill('#IWEDIT3', name);
  await page.fill('#IWEDIT4', password);
  await page.click('#IWBUTTON5');
}

async function loginOk(page, user, word) {
  await login(page, user);
  await page.locator('#IWEDIT3_FG').waitFor({ state: 'hidden' });
  await assertLook(page, loggedIn(user, word));
}

async function messageText(page) {
  const text = page.locator('#IW_MSGBOX .iw-message-text');
  await text.waitFor({ state: 'visible' });
  return text.textContent();
}

test('a wrong name or password gives one error toast per attempt and changes nothing else', { timeout: 30000 }, async (t) => {
  const { admin, reader } = users;
  const attempts = [
    { name: admin.name, password: 'wrong' },
    { name: admin.name, password: 'wrong' },
    { name: admin.name, password: '' },
    { name: admin.name, password: `${admin.password} ` },
    { name: 'ADMIN', password: admin.password },
    { name: reader.name, password: admin.password },
    { name: "admin' --", password: admin.password },
    { name: '', password: '' },
  ];
  await withPage(async (page) => {
    await open(page);
    for (const [i, a] of attempts.entries()) {
      await t.test(`name ${JSON.stringify(a.name)}, password ${JSON.stringify(a.password)}`, async () => {
        await page.fill('#IWEDIT3', a.name);
        await page.fill('#IWEDIT4', a.password);
        const region = () => page.evaluate(() => document.getElementById('IWBSREGION1').outerHTML);
        const before = await region();
        await settle(page, () => page.click('#IWBUTTON5'));
        await page.waitForFunction((n) => window.__toasts.length > n, i);
        assert.deepEqual(await page.evaluate(() => window.__toasts), Array(i + 1).fill({ error: true, text: wrongLogin }));
        await assertLook(page, loggedOut(a.name, a.password));
        assert.equal(await region(), before);
      });
    }
    assert.ok(await page.locator('.toast-error .toast-message', { hasText: wrongLogin }).first().isVisible());
    assert.equal(await page.locator('#IWBSLABEL1').textContent(), '');
    assert.deepEqual(page.errors, []);
  });
});

test('reloading after a failed attempt shows the toast again, still logged out', { timeout: 20000 }, async () => {
  await withPage(async (page) => {
    await open(page);
    await settle(page, () => login(page, users.admin, { password: 'nope' }));
    await page.reload();
    await waitForGrid(page, bzRows.length);
    await page.waitForFunction(() => window.__toasts.length > 0);
    assert.deepEqual(await page.evaluate(() => window.__toasts), [{ error: true, text: wrongLogin }]);
    await assertLook(page, loggedOut(users.admin.name, ''));
    assert.deepEqual(page.errors, []);
  });
});

test('the right name and password hide the inputs, disable 登录 and greet by display name', { timeout: 30000 }, async (t) => {
  for (const user of [users.admin, users.editor]) {
    await t.test(user.name, () => withPage(async (page) => {
      await open(page);
      await loginOk(page, user);
      // The same look from the page as the server draws it anew.
      await page.reload();
      await waitForGrid(page, bzRows.length);
      await assertLook(page, loggedIn(user));
      assert.equal(await page.locator('#IWBSLABEL1 *').count(), 0);
      assert.deepEqual(await page.evaluate(() => window.__toasts), []);
      assert.deepEqual(page.errors, []);
    }));
  }
});

test('the greeting word follows the server clock hour', { timeout: 30000 }, async (t) => {
  const hours = [[2, '午夜'], [6, '早上'], [12, '中午'], [16, '下午'], [21, '晚上']];
  // One browser for all: each server gives it a session of its own.
  const context = await browser.newContext();
  try {
    const page = await newPage(context);
    for (const [hour, word] of hours) {
      await t.test(`${hour} o'clock: ${word}`, async () => {
        const own = await startServer({ sql: fixtureSql, args: ['--clock-offset', offsetToHour(hour)] });
        try {
          await page.goto(own.url);
          await loginOk(page, users.admin, word);
        } catch (e) {
          if (e instanceof Error) e.message += `\n--- server output ---\n${own.output()}`;
          await own.stop().catch(() => {});
          throw e;
        }
        await own.stop();
      });
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('logout brings back the logged-out look, and 登录 logs in again', { timeout: 20000 }, async () => {
  const user = users.reader;
  await withPage(async (page) => {
    await open(page);
    await loginOk(page, user);
    await settle(page, () => page.click('#IWBUTTON6'));
    await assertLook(page, loggedOut(user.name, user.password));
    // The session forgot the user too.
    await settle(page, () => page.click('#IWLINK2'));
    assert.equal(await messageText(page), noRight);
    await page.click('#IW_MSGBOX button[data-dismiss="modal"]');
    await page.locator('#IW_MSGBOX').waitFor({ state: 'hidden' });

    await page.click('#IWBUTTON5');
    await page.locator('#IWEDIT3_FG').waitFor({ state: 'hidden' });
    await assertLook(page, loggedIn(user));
    assert.deepEqual(await page.evaluate(() => window.__toasts), []);
    assert.deepEqual(page.errors, []);
  });
});

test('the edit link is refused without an editing role, and the page stays', { timeout: 30000 }, async (t) => {
  const cases = [
    { why: 'never logged in', act: async () => {} },
    { why: 'failed login', act: (page) => settle(page, () => login(page, users.admin, { password: 'x' })) },
    { why: 'role 查询', act: (page) => loginOk(page, users.reader) },
    { why: 'no role', act: async (page) => {
      await settle(page, () => page.click('#IWBUTTON6'));
      await loginOk(page, users.nobody);
    } },
  ];
  await withPage(async (page) => {
    await open(page);
    for (const c of cases) {
      await t.test(c.why, async () => {
        await c.act(page);
        const before = await look(page);
        await page.evaluate(() => { window.__samePage = true; });
        await settle(page, () => page.click('#IWLINK2'));
        assert.equal(await messageText(page), noRight);
        assert.equal(await page.evaluate(() => window.__samePage), true);
        assert.deepEqual(await look(page), { ...before, messageBox: true });
        assert.deepEqual(await gridNumbers(page), bzRows.map((r) => r.标准号));
        await page.click('#IW_MSGBOX button[data-dismiss="modal"]');
        await page.locator('#IW_MSGBOX').waitFor({ state: 'hidden' });
      });
    }
    assert.deepEqual(page.errors, []);
  });
});

test('an editing role opens the edit page, whose home link returns to a new query page still logged in', { timeout: 30000 }, async (t) => {
  await withPage(async (page) => {
    await open(page);
    for (const user of [users.admin, users.editor]) {
      await t.test(user.name, async () => {
        if (!(await look(page)).loginEnabled) await settle(page, () => page.click('#IWBUTTON6'));
        await loginOk(page, user);
        await page.fill('#IWEDIT1', 'GB/T');
        await page.fill('#IWEDIT2', '第二');
        await page.click('#IWBUTTON1');
        await waitForGrid(page, 1);

        await page.click('#IWLINK2');
        await page.locator('body[data-iw-form="EditForm"]').waitFor({ state: 'attached' });
        assert.equal(await page.locator('#IWEDIT3, #BZTABLE, #IWLINK2').count(), 0);
        assert.equal(page.url(), server.url);

        await page.click('#IWLINK1');
        await page.locator('body[data-iw-form="MainForm"]').waitFor({ state: 'attached' });
        await waitForGrid(page, bzRows.length);
        await assertLook(page, loggedIn(user));
        assert.deepEqual(await page.evaluate(() => [window.jQuery('#IWEDIT1').val(), window.jQuery('#IWEDIT2').val()]), ['', '']);
        assert.deepEqual(await gridNumbers(page), bzRows.map((r) => r.标准号));
      });
    }
    assert.deepEqual(page.errors, []);
  });
});

test('logging out in one browser leaves another browser logged in', { timeout: 20000 }, async () => {
  await withPage(async (first) => {
    await open(first);
    await loginOk(first, users.admin);
    await withPage(async (second) => {
      await open(second);
      await loginOk(second, users.editor);
      await settle(first, () => first.click('#IWBUTTON6'));
      await assertLook(first, loggedOut(users.admin.name, users.admin.password));

      await second.reload();
      await waitForGrid(second, bzRows.length);
      await assertLook(second, loggedIn(users.editor));
      await first.reload();
      await waitForGrid(first, bzRows.length);
      await assertLook(first, { nameShown: true, label: '', loginEnabled: true });
      assert.deepEqual([...first.errors, ...second.errors], []);
    });
  });
});

test('clear empties both search inputs and keeps the grid; the list buttons change nothing', { timeout: 20000 }, async () => {
  await withPage(async (page) => {
    await open(page);
    await page.fill('#IWEDIT1', 'GB');
    await page.click('#IWBUTTON1');
    await waitForGrid(page, 2);
    const found = await gridNumbers(page);
    assert.deepEqual(found, ['GB 1-2000', 'GB/T 2-2001']);

    // The grid the clear must leave alone is marked, so a new one would show.
    await page.evaluate(() => { document.getElementById('BZTABLE').stale = true; });
    const body = () => page.evaluate(() => document.body.innerHTML);
    for (const button of ['#IWBUTTON2', '#IWBUTTON4']) {
      const before = await body();
      await settle(page, () => page.click(button));
      assert.equal(await body(), before, button);
    }

    await page.fill('#IWEDIT1', 'HJ');
    await page.fill('#IWEDIT2', '第三');
    await settle(page, () => page.click('#IWBUTTON3'));
    const after = await page.evaluate(() => ({
      inputs: [window.jQuery('#IWEDIT1').val(), window.jQuery('#IWEDIT2').val()],
      sameGrid: document.getElementById('BZTABLE').stale === true,
      numbers: document.getElementById('BZTABLE').p.data.map((r) => r.标准号),
    }));
    assert.deepEqual(after, { inputs: ['', ''], sameGrid: true, numbers: found });

    // The server's copy was emptied as well.
    await page.reload();
    await waitForGrid(page, 2);
    assert.deepEqual(await page.evaluate(() => [window.jQuery('#IWEDIT1').val(), window.jQuery('#IWEDIT2').val()]), ['', '']);
    assert.equal(await page.locator('#IW_MSGBOX').count(), 0);
    assert.deepEqual(await page.evaluate(() => window.__toasts), []);
    assert.deepEqual(page.errors, []);
  });
});

function cellClick(page, params) {
  return settle(page, () => page.evaluate((p) => { window.iwbs.callback('BZTABLE.click-cell.bs.table', p); }, params));
}

function alertTexts(page) {
  return page.locator('.iw-alerts .alert[data-iw-alert] .iw-alert-text').allTextContents();
}

test('a cell click shows its field and row in a success alert, literally; field action shows none', { timeout: 20000 }, async () => {
  const hostile = '<img src=x onerror=window.__x=1>';
  const clicks = [
    { params: { field: '标准号', row: '3' }, text: 'You clicked field 标准号 row 3' },
    { params: { field: 'action', row: '1' }, text: null },
    { params: { field: hostile, row: '<b>2</b>' }, text: `You clicked field ${hostile} row <b>2</b>` },
    { params: { field: '标准号', row: '3' }, text: 'You clicked field 标准号 row 3' },
  ];
  await withPage(async (page) => {
    await open(page);
    const want = [];
    for (const c of clicks) {
      await cellClick(page, c.params);
      if (c.text !== null) want.push(c.text);
      assert.deepEqual(await alertTexts(page), want, JSON.stringify(c.params));
    }
    const alerts = page.locator('.iw-alerts .alert[data-iw-alert]');
    for (const alert of await alerts.all()) {
      assert.ok(await alert.isVisible());
      assert.match(await alert.getAttribute('class'), /\balert-success\b/);
    }
    const box = await page.evaluate(() => {
      const r = document.querySelector('.iw-alerts').getBoundingClientRect();
      return { top: r.top, left: r.left, right: r.right, width: window.innerWidth };
    });
    assert.ok(box.top < 50 && box.right > box.width - 50 && box.left > box.width / 2, JSON.stringify(box));
    assert.equal(await page.locator('.iw-alerts img, .iw-alerts b').count(), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(page.errors, []);
  });
});

test('closing an alert removes it for good, and later cell clicks still add alerts', { timeout: 20000 }, async () => {
  await withPage(async (page) => {
    await open(page);
    await cellClick(page, { field: '标准号', row: '1' });
    await cellClick(page, { field: '标准名称', row: '2' });
    assert.deepEqual(await alertTexts(page), ['You clicked field 标准号 row 1', 'You clicked field 标准名称 row 2']);

    const firstId = await page.locator('.iw-alerts .alert[data-iw-alert]').first().getAttribute('id');
    const first = page.locator(`[id="${firstId}"]`);
    const freed = page.waitForResponse((r) => r.url().endsWith('/$/event') && r.request().postDataJSON().event === 'closed');
    freed.catch(() => {});  // awaited below; a failure before that must not go unhandled
    await first.locator('button.close').click();
    await first.waitFor({ state: 'detached' });
    assert.deepEqual(await alertTexts(page), ['You clicked field 标准名称 row 2']);

    // Once the server has let go of it, a new page no longer shows it.
    await freed;
    await page.reload();
    await waitForGrid(page, bzRows.length);
    assert.deepEqual(await alertTexts(page), ['You clicked field 标准名称 row 2']);

    await cellClick(page, { field: '文件名称', row: '3' });
    assert.deepEqual(await alertTexts(page), ['You clicked field 标准名称 row 2', 'You clicked field 文件名称 row 3']);
    assert.equal(await page.locator('#IW_MSGBOX').count(), 0);
    assert.deepEqual(page.errors, []);
  });
});
