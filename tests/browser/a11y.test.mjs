// Both pages and the 标准清单 for people who use a keyboard, a screen reader
// or a phone: axe on every page state, a walk without the mouse, the edit
// grid's current record and row choice, and element boxes at phone and
// tablet widths.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { bzTableSql, launchBrowser, powerTableSql, settle as settleReply, startServer } from './server.mjs';
import { sqlWithStatuses } from './statuses.mjs';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const timeoutMs = 10000;
const admin = { name: 'admin', password: 'admin123' };
const wrongLogin = '用户名和密码错误!';
const longName = '道路车辆电气及电子设备的环境条件和试验第四部分电气负荷'.repeat(3);

function bz(i, name = `名称${i}`) {
  return { 标准号: `GB/T ${10000 + i}-20${String(i % 100).padStart(2, '0')}`, 标准名称: name, 使用部门: '检测部', 文件名称: `f${i}.pdf` };
}
// 23 records: three grid pages on the edit page; one long name.
const rows = [bz(0, longName), ...Array.from({ length: 22 }, (_, i) => bz(i + 1))];

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  // Two standards no longer in force, marked in the query grid (not among 名称2's rows, which are sorted below).
  const statuses = [[rows[1].标准号, '废止'], [rows[11].标准号, '被代替', rows[12].标准号]];
  server = await startServer({ sql: await sqlWithStatuses(bzTableSql(rows) + powerTableSql, statuses) });
  const files = path.join(server.dir, 'wwwroot', 'files');
  mkdirSync(files, { recursive: true });
  writeFileSync(path.join(files, 'f0.pdf'), '%PDF-1.4\n');
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function withPage(fn, viewport = { width: 1280, height: 900 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.setDefaultTimeout(timeoutMs);
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await fn(page, context);
    assert.deepEqual(errors, []);
  } catch (e) {
    if (e instanceof Error) e.message += `\n--- server output ---\n${server.output()}`;
    throw e;
  } finally {
    await context.close();
  }
}

async function lockGone(page) {
  await page.locator('#IW_LOCK').waitFor({ state: 'hidden' });
}

async function waitForQueryGrid(page, records) {
  await page.waitForFunction((n) => {
    const t = document.getElementById('BZTABLE');
    return !!t && !t.stale && t.p?.records === n && t.querySelectorAll('tr.jqgrow').length === Math.min(n, t.p.rowNum);
  }, records);
}

async function openQuery(page) {
  await page.goto(server.url);
  await waitForQueryGrid(page, rows.length);
}

// Does action and waits until its reply is applied and the page unlocked.
async function settle(page, action) {
  await settleReply(page, action);
  await lockGone(page);
}

// The critical and serious violations of WCAG 2.1 A and AA, as "rule: element, ...".
async function axeFindings(page) {
  // Evaluated rather than added as a script: the 标准清单's policy forbids inline scripts.
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
  const result = await page.evaluate(() =>
    window.axe.run(document, { runOnly: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }));
  return result.violations
    .filter((v) => v.impact === 'critical' || v.impact === 'serious')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

// Controls whose accessible name is missing or not Chinese (data such as
// file names aside), as "element: name".
function foreignNames(page) {
  return page.evaluate(() => {
    const text = (el) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
    const name = (el) => el.getAttribute('aria-label') ||
      text(document.getElementById(el.getAttribute('aria-labelledby') ?? '')) ||
      (el.id && text(document.querySelector(`label[for="${CSS.escape(el.id)}"]`))) ||
      el.getAttribute('title') || (el.matches('input, select') ? '' : text(el));
    return [...document.querySelectorAll('button, [role=button], input:not([type=hidden]), select, a[href]:not(.iw-file-link)')]
      .filter((el) => el.getClientRects().length > 0 && !el.closest('.file-caption'))
      .map((el) => [el.id || el.className, name(el)])
      .filter(([, n]) => !n || /[A-Za-z]{3,}/.test(n))
      .map(([el, n]) => `${el}: ${n}`);
  });
}

const activeId = (page) => page.evaluate(() => document.activeElement?.id || document.activeElement?.tagName);

// Presses Tab until the element with the id has the focus; fails after `limit` presses.
async function tabTo(page, id, { limit = 40, back = false } = {}) {
  for (let i = 0; i < limit; i++) {
    if ((await activeId(page)) === id) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  assert.fail(`${id} not reached by ${back ? 'Shift+Tab' : 'Tab'}; the focus is on ${await activeId(page)}`);
}

// What the edit page shows of its current record and grid.
function editLook(page) {
  return page.evaluate(() => {
    const grid = document.getElementById('TIWDBADVWEBGRID1');
    const current = grid.querySelector('tbody tr[aria-current="true"]');
    return {
      number: document.getElementById('IWDBEDIT1').value,
      currentRow: current ? current.cells[0].textContent : null,
      marked: grid.querySelectorAll('tbody tr[aria-current="true"]').length,
      status: grid.querySelector('.iw-grid-status')?.textContent,
    };
  });
}

// The message box has faded in and holds the focus.
async function messageShown(page) {
  await page.waitForFunction(() => {
    const box = document.getElementById('IW_MSGBOX');
    return box?.classList.contains('in') && getComputedStyle(box).opacity === '1' && box.contains(document.activeElement);
  });
}

async function login(page) {
  await page.fill('#IWEDIT3', admin.name);
  await page.fill('#IWEDIT4', admin.password);
  await settle(page, () => page.click('#IWBUTTON5'));
}

async function openEdit(page) {
  await openQuery(page);
  await login(page);
  await page.click('#IWLINK2');
  await page.locator('body[data-iw-form="EditForm"]').waitFor({ state: 'attached' });
  await lockGone(page);
}

test('no page state has a critical or serious axe violation, and each page has its own title and heading', { timeout: 120000 }, async (t) => {
  await withPage(async (page, context) => {
    const states = [
      ['query page, logged out', () => openQuery(page)],
      ['query page, after a search', async () => {
        await page.fill('#IWEDIT2', '名称1');
        await page.evaluate(() => { document.getElementById('BZTABLE').stale = true; });
        await page.click('#IWBUTTON1');
        await waitForQueryGrid(page, 11);
        await page.waitForFunction(() => document.querySelectorAll('#BZTABLE .iw-status-mark').length === 2);
      }],
      ['query page, near matches offered', async () => {
        await page.fill('#IWEDIT2', '称1 名');
        await page.evaluate(() => { document.getElementById('BZTABLE').stale = true; });
        await page.click('#IWBUTTON1');
        await waitForQueryGrid(page, 0);
        await page.locator('.iw-near-show').waitFor();
      }],
      ['query page, near matches shown', async () => {
        await page.click('.iw-near-show');
        await waitForQueryGrid(page, 11);
        await page.locator('.iw-near-note').waitFor();
      }],
      ['query page, after a failed login', async () => {
        await page.fill('#IWEDIT3', 'admin');
        await page.fill('#IWEDIT4', 'wrong');
        await settle(page, () => page.click('#IWBUTTON5'));
        await page.locator('.toast-error').first().waitFor();
      }],
      ['query page, logged in', () => login(page)],
      ['edit page, browsing', async () => {
        await page.click('#IWLINK2');
        await page.locator('body[data-iw-form="EditForm"]').waitFor({ state: 'attached' });
        await lockGone(page);
      }],
      ['用户管理', async () => {
        await page.click('#USERSLINK');
        await page.locator('body[data-iw-form="UsersPage"]').waitFor({ state: 'attached' });
        await lockGone(page);
      }],
      ['修改密码', async () => {
        await page.click('#EDITLINK');
        await page.locator('body[data-iw-form="EditForm"]').waitFor({ state: 'attached' });
        await lockGone(page);
        await page.click('#PASSWORDLINK');
        await page.locator('body[data-iw-form="PasswordPage"]').waitFor({ state: 'attached' });
        await lockGone(page);
      }],
      ['edit page, browsing again', async () => {
        await page.click('#EDITLINK');
        await page.locator('body[data-iw-form="EditForm"]').waitFor({ state: 'attached' });
        await lockGone(page);
      }],
      ['edit page, a message open', async () => {
        await settle(page, () => page.click('#UNREFERENCEDFILES'));
        await messageShown(page);
      }],
      ['edit page, editing', async () => {
        await page.click('#IW_MSGBOX button[data-dismiss="modal"]');
        await page.locator('#IW_MSGBOX').waitFor({ state: 'hidden' });
        await settle(page, () => page.click('#BTNEDIT'));
      }],
    ];
    const titles = {};
    for (const [name, reach] of states) {
      await t.test(name, async () => {
        await reach();
        assert.deepEqual(await axeFindings(page), []);
        assert.deepEqual(await foreignNames(page), []);
        const form = await page.evaluate(() => document.body.dataset.iwForm);
        titles[form] = await page.evaluate(() => ({
          title: document.title,
          h1: document.querySelector('h1')?.textContent,
          main: document.querySelectorAll('main').length,
          nav: document.querySelectorAll('nav').length,
        }));
      });
    }
    // The pages beside the two: the 标准清单, and a notice (a missing file).
    // By now the context is logged in as 管理员, who may open the 查新记录.
    for (const [name, address, heading] of [['标准清单', '$/list?number=&name=', '标准清单'],
      ['标准清单, only those in force', '$/list?number=&name=&current=1', '标准清单'],
      ['查新记录', '$/review-list', '查新记录'], ['notice', '$/file/f1.pdf', '无法打开文件']]) {
      await t.test(name, async () => {
        const other = await context.newPage();
        await other.goto(`${server.url}${address}`);
        assert.deepEqual(await axeFindings(other), []);
        assert.deepEqual(await other.evaluate(() => [document.querySelector('h1')?.textContent, document.querySelectorAll('main').length]),
          [heading, 1]);
        await other.close();
      });
    }
    assert.deepEqual(titles, {
      MainForm: { title: '标准查询 - Norvaly', h1: '标准查询', main: 1, nav: 1 },
      EditForm: { title: '资料编辑 - Norvaly', h1: '资料编辑', main: 1, nav: 1 },
      UsersPage: { title: '用户管理 - Norvaly', h1: '用户管理', main: 1, nav: 1 },
      PasswordPage: { title: '修改密码 - Norvaly', h1: '修改密码', main: 1, nav: 1 },
    });
  });
});

test('a keyboard alone searches, logs in, opens the edit page, steps, edits and pages, and the focus stays put', { timeout: 90000 }, async (t) => {
  await withPage(async (page) => {
    await openQuery(page);
    await t.test('Enter in 标准名称 searches', async () => {
      await tabTo(page, 'IWEDIT2');
      await page.keyboard.type('名称2');
      await page.evaluate(() => { document.getElementById('BZTABLE').stale = true; });
      await page.keyboard.press('Enter');
      await waitForQueryGrid(page, 4);  // 名称2 and 名称20 to 名称22
      assert.equal(await activeId(page), 'IWEDIT2');
    });
    await t.test('the results grid shows where the focus is', async () => {
      const unseen = await page.evaluate(() => {
        const stops = [...document.querySelectorAll('#gbox_BZTABLE [tabindex]')]
          .filter((el) => el.tabIndex >= 0 && el.getClientRects().length > 0);
        return stops.filter((el) => {
          el.focus();
          const css = getComputedStyle(el);
          return css.outlineStyle === 'none' || parseFloat(css.outlineWidth) === 0;
        }).map((el) => el.id || el.className);
      });
      assert.deepEqual(unseen, []);
      await page.focus('#IWEDIT2');
    });
    await t.test('Enter on a column header sorts the results, as a click does', async () => {
      const numbers = () => page.$$eval('#BZTABLE tr.jqgrow td[aria-describedby="BZTABLE_标准号"]', (tds) => tds.map((td) => td.textContent));
      const before = await numbers();
      await page.focus('#gbox_BZTABLE th[role=columnheader][id$="_标准号"]');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('#BZTABLE tr.jqgrow td[aria-describedby="BZTABLE_标准号"]') &&
        window.jQuery('#BZTABLE').jqGrid('getGridParam', 'sortname') === '标准号');
      const ascending = await numbers();
      assert.deepEqual(ascending, [...before].sort());
      await page.keyboard.press(' ');
      await page.waitForFunction(() => window.jQuery('#BZTABLE').jqGrid('getGridParam', 'sortorder') === 'desc');
      assert.deepEqual(await numbers(), [...before].sort().reverse());
      await page.focus('#IWEDIT2');
    });
    await t.test('Enter in 密码 logs in; the focus stays in the login group', async () => {
      await page.focus('#IWEDIT1');
      await tabTo(page, 'IWEDIT3', { back: true });
      await page.keyboard.type(admin.name);
      await page.keyboard.press('Tab');
      assert.equal(await activeId(page), 'IWEDIT4');
      await page.keyboard.type(admin.password);
      await settle(page, () => page.keyboard.press('Enter'));
      await page.locator('#IWEDIT3_FG').waitFor({ state: 'hidden' });
      assert.equal(await activeId(page), 'IWBUTTON6');
    });
    await t.test('编辑资料 by Enter; the upload widget is not reached first', async () => {
      await tabTo(page, 'IWLINK2', { back: true });
      await page.keyboard.press('Enter');
      await page.locator('body[data-iw-form="EditForm"]').waitFor({ state: 'attached' });
      await lockGone(page);
      await page.keyboard.press('Tab');
      assert.equal(await activeId(page), 'IWLINK1');
    });
    await t.test('Enter in the find input finds', async () => {
      await tabTo(page, 'TIWADVEDIT1');
      await page.keyboard.type('GB/T 10005');
      await settle(page, () => page.keyboard.press('Enter'));
      assert.equal((await editLook(page)).number, 'GB/T 10005-2005');
      assert.equal(await activeId(page), 'TIWADVEDIT1');
    });
    await t.test('record buttons by keyboard keep the focus', async () => {
      await tabTo(page, 'BTNNEXT');
      await settle(page, () => page.keyboard.press('Enter'));
      assert.equal((await editLook(page)).number, rows[6].标准号);
      assert.equal(await activeId(page), 'BTNNEXT');
      await tabTo(page, 'BTNEDIT');
      await settle(page, () => page.keyboard.press('Enter'));
      assert.equal(await activeId(page), 'BTNPOST');
      await tabTo(page, 'BTNCANCEL');
      await settle(page, () => page.keyboard.press('Enter'));
      assert.equal(await activeId(page), 'BTNEDIT');
    });
    await t.test('a grid row is chosen by arrow keys and Enter', async () => {
      await tabTo(page, 'TIWDBADVWEBGRID1_R6');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      assert.equal(await activeId(page), 'TIWDBADVWEBGRID1_R8');
      await settle(page, () => page.keyboard.press('Enter'));
      assert.deepEqual(await editLook(page),
        { number: rows[8].标准号, currentRow: rows[8].标准号, marked: 1, status: '第 1 页 共 3 页 23 条' });
      assert.equal(await activeId(page), 'TIWDBADVWEBGRID1_R8');
    });
    await t.test('a grid page change keeps the focus on the pager', async () => {
      await tabTo(page, 'TIWDBADVWEBGRID1_NEXT', { back: true });
      await page.evaluate(() => { window.__oldPage = true; });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !window.__oldPage && document.readyState === 'complete');
      await lockGone(page);
      assert.equal((await editLook(page)).status, '第 2 页 共 3 页 23 条');
      assert.equal(await activeId(page), 'TIWDBADVWEBGRID1_NEXT');
    });
    await t.test('closing a message returns the focus to its button', async () => {
      await tabTo(page, 'UNREFERENCEDFILES', { back: true });
      await settle(page, () => page.keyboard.press('Enter'));
      await messageShown(page);
      await page.keyboard.press('Escape');
      // Closed for good once its backdrop has gone.
      await page.waitForFunction(() => !document.body.classList.contains('modal-open'));
      assert.equal(await activeId(page), 'UNREFERENCEDFILES');
    });
  });
});

test('the edit grid marks the current record, counts its pages, and a click on a row makes it current', { timeout: 60000 }, async () => {
  await withPage(async (page) => {
    await openEdit(page);
    assert.deepEqual(await editLook(page),
      { number: rows[0].标准号, currentRow: rows[0].标准号, marked: 1, status: '第 1 页 共 3 页 23 条' });
    await settle(page, () => page.click('#TIWDBADVWEBGRID1_R3 td:nth-child(2)'));
    assert.deepEqual(await editLook(page),
      { number: rows[3].标准号, currentRow: rows[3].标准号, marked: 1, status: '第 1 页 共 3 页 23 条' });
    await settle(page, () => page.click('#BTNLAST'));
    assert.deepEqual(await editLook(page),
      { number: rows[22].标准号, currentRow: rows[22].标准号, marked: 1, status: '第 3 页 共 3 页 23 条' });
    // While a record is being edited, the rows do not move away from it.
    await settle(page, () => page.click('#BTNEDIT'));
    await page.click('#TIWDBADVWEBGRID1_R21 td:nth-child(2)');
    await page.waitForTimeout(300);
    assert.equal((await editLook(page)).number, rows[22].标准号);
  });
});

// Elements whose box reaches past the right edge of the viewport (unless an
// ancestor within it clips them), and text cut off in the cells of `cells`.
function overflow(page, cells) {
  return page.evaluate((cells) => {
    const width = document.documentElement.clientWidth;
    const name = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`;
    const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const clippedInside = (el) => {
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement)
        if (getComputedStyle(a).overflowX !== 'visible' && a.getBoundingClientRect().right <= width + 1) return true;
      return false;
    };
    const out = [...document.body.querySelectorAll('*')]
      .filter((el) => visible(el) && !el.closest('.sr-only') && el.getBoundingClientRect().right > width + 1 &&
        !clippedInside(el))
      .map(name);
    const clipped = [...document.querySelectorAll(cells)]
      .filter((td) => visible(td) && td.scrollWidth > td.clientWidth + 1)
      .map((td) => td.textContent);
    return { out: [...new Set(out)].slice(0, 10), clipped, pageScrolls: document.documentElement.scrollWidth > width };
  }, cells);
}

for (const viewport of [{ width: 375, height: 812 }, { width: 768, height: 1024 }]) {
  test(`at ${viewport.width}×${viewport.height} nothing reaches past the screen and no cell is cut off`, { timeout: 60000 }, async (t) => {
    await withPage(async (page) => {
      await openQuery(page);
      await t.test('query page', async () => {
        assert.deepEqual(await overflow(page, '#BZTABLE td, #gbox_BZTABLE .ui-jqgrid-htable th > div'),
          { out: [], clipped: [], pageScrolls: false });
      });
      await t.test('failed logins show one toast', async () => {
        for (let i = 0; i < 3; i++) {
          await page.fill('#IWEDIT3', 'admin');
          await page.fill('#IWEDIT4', 'wrong');
          await settle(page, () => page.click('#IWBUTTON5'));
        }
        const texts = await page.evaluate(() => [...document.querySelectorAll('.toast')].map((el) => el.textContent));
        assert.deepEqual(texts, [wrongLogin]);
      });
      await login(page);
      await page.click('#IWLINK2');
      await page.locator('body[data-iw-form="EditForm"]').waitFor({ state: 'attached' });
      await lockGone(page);
      // Wider screens keep the grid's fixed columns, which cut long texts short.
      const cells = viewport.width < 768 ? '#TIWDBADVWEBGRID1 td' : 'none';
      await t.test('edit page', async () => {
        assert.deepEqual(await overflow(page, cells), { out: [], clipped: [], pageScrolls: false });
        const dropZone = await page.evaluate(() => document.querySelector('.file-drop-zone')?.getBoundingClientRect().height);
        if (viewport.width < 768) assert.ok(dropZone === undefined || dropZone <= 160, `drop zone ${dropZone} px high`);
      });
      await t.test('edit page, editing', async () => {
        await settle(page, () => page.click('#BTNEDIT'));
        assert.deepEqual(await overflow(page, cells), { out: [], clipped: [], pageScrolls: false });
      });
    }, viewport);
  });
}

test('查新, 统计, 归档 and 导入 have no critical or serious axe violation and Chinese names, with their own titles', { timeout: 90000 }, async (t) => {
  await withPage(async (page) => {
    await openEdit(page);
    const open = (link, form) => async () => {
      await page.click(link);
      await page.locator(`body[data-iw-form="${form}"]`).waitFor({ state: 'attached' });
      await page.waitForFunction(() => document.readyState === 'complete');
      await lockGone(page);
    };
    const states = [
      ['查新, the due list', open('#REVIEWLINK', 'ReviewPage')],
      ['查新, after marking one', async () => {
        await page.check('#DUETABLE_R0');
        await settle(page, () => page.click('#MARKBUTTON'));
        // Read once it has faded in: half-faded text has no contrast to judge.
        await page.waitForFunction(() => [...document.querySelectorAll('[data-iw-alert]')]
          .some((a) => a.classList.contains('in') && getComputedStyle(a).opacity === '1'));
      }],
      ['统计', async () => { await open('#EDITLINK', 'EditForm')(); await open('#SUMMARYLINK', 'SummaryPage')(); }],
      ['归档', async () => { await open('#EDITLINK', 'EditForm')(); await open('#ARCHIVELINK', 'ArchivePage')(); }],
      ['导入, a preview', async () => {
        await open('#EDITLINK', 'EditForm')();
        await open('#IMPORTLINK', 'ImportPage')();
        await page.setInputFiles('#UPLOADBLOCK_FILE',
          { name: 'a.csv', mimeType: 'text/csv', buffer: Buffer.from('标准号,标准名称\nGB/T 88-2026,八十八号\n,无号\n') });
        await page.click('#UPLOADBLOCK_SEND');
        await page.locator('#ROWS table').waitFor();
        await lockGone(page);
      }],
    ];
    const titles = {};
    for (const [name, reach] of states) {
      await t.test(name, async () => {
        await reach();
        assert.deepEqual(await axeFindings(page), []);
        // The file formats keep their own names.
        assert.deepEqual((await foreignNames(page)).filter((n) => !/: 导出 (Excel|CSV)$/.test(n)), []);
        const form = await page.evaluate(() => document.body.dataset.iwForm);
        titles[form] = await page.evaluate(() => [document.title, document.querySelector('h1')?.textContent]);
      });
    }
    assert.deepEqual(titles, {
      ReviewPage: ['查新 - Norvaly', '查新'], SummaryPage: ['统计 - Norvaly', '统计'], ArchivePage: ['归档 - Norvaly', '归档'],
      ImportPage: ['导入 - Norvaly', '导入'],
    });
  });
});
