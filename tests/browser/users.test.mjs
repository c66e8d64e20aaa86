// 用户管理 and 修改密码 in a real browser: an administrator adds a user,
// changes a role, resets a password and disables a user, the last 管理员
// stays, a 资料编辑 is refused, and every user changes their own password.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  bzTableSql, lastAlert, launchBrowser, lockGone, messageText, onPage, openEditPage, powerTableSql, press, settle,
  withPages,
} from './server.mjs';

const admin = { name: 'admin', password: 'admin123' };
const editor = { name: 'editor', password: 'ed1tor' };
const reader = { name: 'reader', password: 'read-only-1' };
const usersSql = powerTableSql +
  "INSERT INTO power VALUES ('editor', 'ed1tor', '编辑员', '资料编辑', 10);\n" +
  "INSERT INTO power VALUES ('reader', 'read-only-1', '查阅员', '化验室', 0);\n";
const rows = [{ 标准号: 'GB/T 1-2020', 标准名称: '标准化工作导则', 使用部门: '检测部', 文件名称: 'gb1.pdf' }];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function withServer(fn) {
  return withPages(browser, { sql: bzTableSql(rows) + usersSql }, fn);
}

// 登录名, 显示名称, 角色, 文件大小, 状态 of each listed user.
function userRows(page) {
  return page.locator('#USERSTABLE tbody tr').evaluateAll((trs) =>
    trs.map((tr) => [...tr.children].slice(0, 5).map((c) => c.textContent.trim())));
}

let lastLoginPage;

async function choose(page, name) {
  // Dispatched on the button itself: an alert may lie over the table's top.
  const row = page.locator('#USERSTABLE tbody tr').filter({ has: page.locator('td:first-child', { hasText: new RegExp(`^${name}$`) }) });
  await settle(page, () => row.locator('button').dispatchEvent('click'));
  await lockGone(page);
  assert.match(await page.locator('.iw-chosen').textContent(), new RegExp(`正在修改：${name}`));
}

// Logs in on the query page in a browser of its own (a page object that
// failed once shows its toast again when drawn anew); the error toast's
// text when refused, else null.
async function login(newPage, server, user) {
  const page = await newPage();
  lastLoginPage = page;
  await page.goto(server.url);
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => {
      for (const t of document.querySelectorAll('.toast-message')) window.__toasts.push(t.textContent);
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.fill('#IWEDIT3', user.name);
  await page.fill('#IWEDIT4', user.password);
  await settle(page, () => page.click('#IWBUTTON5'));
  await page.waitForFunction(() => window.__toasts.length > 0 || document.getElementById('IWBUTTON5').disabled);
  const toasts = await page.evaluate(() => window.__toasts);
  return toasts.length ? toasts[toasts.length - 1] : null;
}

test('an administrator adds a user, changes a role, resets a password and disables a user; the last 管理员 stays', { timeout: 90000 }, async () => {
  await withServer(async (newPage, server) => {
    const page = await newPage();
    // The editor is on the edit page before being disabled.
    const editorPage = await newPage();
    await openEditPage(editorPage, server, editor);

    await openEditPage(page, server, admin);
    await page.click('#USERSLINK');
    await onPage(page, 'UsersPage');
    assert.deepEqual(await userRows(page), [
      ['admin', '系统管理员', '管理员', '1024', '启用'],
      ['editor', '编辑员', '资料编辑', '10', '启用'],
      ['reader', '查阅员', '化验室', '0', '启用'],
    ]);

    // Add: a short password is refused, then the user is there.
    await page.fill('#NEWNAME', 'wang');
    await page.fill('#NEWDISPLAY', '王工');
    await page.selectOption('#NEWROLE', '普通用户');
    await page.fill('#NEWPASSWORD', 'short');
    await page.fill('#NEWFILESIZE', '30');
    await press(page, '#ADDBUTTON');
    assert.equal(await messageText(page), '新密码至少需要 8 个字符。');
    await page.fill('#NEWPASSWORD', 'wang-pass-1');
    await press(page, '#ADDBUTTON');
    assert.equal(await lastAlert(page), '已新增用户“wang”。');
    assert.deepEqual((await userRows(page))[3], ['wang', '王工', '普通用户', '30', '启用']);
    await press(page, '#ADDBUTTON');
    assert.equal(await messageText(page), '请填写登录名。');

    // Change the role, then reset the password.
    await choose(page, 'wang');
    await page.selectOption('#EDITROLE', '资料编辑');
    await press(page, '#SAVEBUTTON');
    assert.equal(await lastAlert(page), '已保存用户“wang”的修改。');
    assert.deepEqual((await userRows(page))[3], ['wang', '王工', '资料编辑', '30', '启用']);
    await page.fill('#RESETPASSWORDINPUT', 'wang-pass-2');
    await press(page, '#RESETBUTTON');
    assert.equal(await lastAlert(page), '已重置用户“wang”的密码。');

    // The only 管理员 can be neither disabled, demoted nor removed.
    await choose(page, 'admin');
    for (const [button, role] of [['#DISABLEBUTTON'], ['#SAVEBUTTON', '普通用户'], ['#REMOVEBUTTON']]) {
      if (role) await page.selectOption('#EDITROLE', role);
      await press(page, button);
      assert.match(await messageText(page), /“admin”是最后一个启用的管理员/);
    }
    assert.deepEqual((await userRows(page))[0], ['admin', '系统管理员', '管理员', '1024', '启用']);

    // Disable the editor.
    await choose(page, 'editor');
    await press(page, '#DISABLEBUTTON');
    assert.equal(await lastAlert(page), '已停用用户“editor”。');
    assert.deepEqual((await userRows(page))[1], ['editor', '编辑员', '资料编辑', '10', '已停用']);

    // History: what changed, never a password.
    const history = await page.locator('.iw-user-history tbody tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.children].slice(1).map((c) => c.textContent)));
    assert.deepEqual(history.map((r) => [r[0], r[1]]),
      [['admin', '停用用户'], ['admin', '重置密码'], ['admin', '修改用户'], ['admin', '新增用户']]);
    assert.equal(history[1][2], '登录名：wang');
    assert.match(history[2][2], /角色：普通用户 → 资料编辑/);
    assert.doesNotMatch(JSON.stringify(history), /wang-pass|argon2/);

    // The editor's open edit page gives way at its next request: logged out.
    await editorPage.reload();
    await onPage(editorPage, 'MainForm');
    assert.equal(await editorPage.locator('#IWEDIT3').isVisible(), true);

    // The new user logs in with the reset password and may edit; the old one is gone.
    assert.equal(await login(newPage, server, { name: 'wang', password: 'wang-pass-1' }), '用户名和密码错误!');
    assert.equal(await login(newPage, server, { name: 'wang', password: 'wang-pass-2' }), null);
    await lastLoginPage.click('#IWLINK2');
    await onPage(lastLoginPage, 'EditForm');
    // The disabled editor cannot log in.
    assert.equal(await login(newPage, server, editor), '此用户已停用，请与管理员联系。');
    assert.equal(await lastLoginPage.locator('#IWEDIT3').isVisible(), true);
  });
});

test('a 资料编辑 has no 用户管理 and is refused when asking for it', { timeout: 30000 }, async () => {
  await withServer(async (newPage, server) => {
    const page = await newPage();
    await openEditPage(page, server, editor);
    assert.equal(await page.locator('#USERSLINK').isVisible(), false);
    // The page itself refuses; the query page takes its place.
    await page.evaluate(() => document.getElementById('USERSLINK').click());
    await onPage(page, 'MainForm');
    assert.equal(await lastAlert(page), '没有此权限或未登录！');
  });
});

test('own password: the old one must be right, then the new one works', { timeout: 60000 }, async () => {
  await withServer(async (newPage, server) => {
    // A plain role reaches it from the link beside the greeting.
    assert.equal(await login(newPage, server, reader), null);
    const page = lastLoginPage;
    await page.click('#IW_PASSWORD_LINK');
    await onPage(page, 'PasswordPage');
    assert.equal(await page.locator('#EDITLINK').isVisible(), false, 'no edit page for a plain role');
    await page.fill('#OLDPASSWORD', 'not-the-old-one');
    await page.fill('#NEWPASSWORD', 'new-secret-1');
    await page.fill('#REPEATPASSWORD', 'new-secret-1');
    await press(page, '#CHANGEBUTTON');
    assert.equal(await messageText(page), '原密码不正确，密码没有修改。');
    await page.fill('#OLDPASSWORD', reader.password);
    await page.fill('#REPEATPASSWORD', 'new-secret-2');
    await press(page, '#CHANGEBUTTON');
    assert.equal(await messageText(page), '两次输入的新密码不一致。');
    await page.fill('#REPEATPASSWORD', 'new-secret-1');
    await press(page, '#CHANGEBUTTON');
    assert.equal(await lastAlert(page), '密码已修改，下次登录请使用新密码。');

    assert.equal(await login(newPage, server, reader), '用户名和密码错误!');
    assert.equal(await login(newPage, server, { name: reader.name, password: 'new-secret-1' }), null);

    // An editor finds it on the edit page's bar.
    const editorPage = await newPage();
    await openEditPage(editorPage, server, editor);
    await editorPage.click('#PASSWORDLINK');
    await onPage(editorPage, 'PasswordPage');
    assert.equal(await editorPage.locator('#EDITLINK').isVisible(), true);
  });
});

test('after five wrong passwords for a name the login asks to wait, other names still log in', { timeout: 90000 }, async () => {
  await withServer(async (newPage, server) => {
    // Each wait doubles from 1 s; an attempt takes about that long here, so
    // the refusal comes within a few more tries.
    const answers = [];
    for (let i = 0; i < 12 && !/尝试过多/.test(answers.at(-1) ?? ''); i++)
      answers.push(await login(newPage, server, { name: 'admin', password: `wrong-${i}` }));
    assert.deepEqual(answers.slice(0, 6), Array(6).fill('用户名和密码错误!'), 'the first failures are free');
    assert.match(answers.at(-1), /^登录尝试过多，请 \d+ 秒后再试。$/);
    for (const a of answers.slice(6, -1)) assert.equal(a, '用户名和密码错误!');
    assert.equal(await login(newPage, server, editor), null);
  });
});
