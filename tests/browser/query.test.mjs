// The query page in a real browser: the list, the search, what the page says.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { bzTableSql, launchBrowser, powerTableSql, runSql, startServer, withPage as withServerPage } from './server.mjs';

let browser;

before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function row(number, name, file = `${number.replace(/[^A-Za-z0-9.-]/g, '')}.pdf`) {
  return { 标准号: number, 标准名称: name, 使用部门: '检测部', 文件名称: file };
}

// Runs fn with a server and a fresh browser context; the server must still
// stop cleanly afterwards. Each test reads page.errors itself.
function withPage({ sql, server } = {}, fn) {
  return withServerPage(browser, { sql, server, checkErrors: false }, fn);
}

// Resolves once the grid built by the page's latest script has drawn its
// first page; a message box instead fails with its text.
async function waitForGrid(page) {
  const handle = await page.waitForFunction(() => {
    const box = document.getElementById('IW_MSGBOX');
    if (box && window.jQuery(box).is(':visible')) return `message box: ${box.textContent}`;
    const t = document.getElementById('BZTABLE');
    if (!t || t.stale || !t.grid || !t.p || !Array.isArray(t.p.data)) return false;
    const drawn = t.querySelectorAll('tr.jqgrow').length;
    return t.p.records === t.p.data.length && drawn === Math.min(t.p.records, t.p.rowNum) ? 'grid' : false;
  });
  assert.equal(await handle.jsonValue(), 'grid');
}

// What the grid holds (all its rows) and what it shows (the drawn cells' text).
function readGrid(page) {
  return page.evaluate(() => {
    const t = document.getElementById('BZTABLE');
    const names = ['no', '标准号', '标准名称', '文件名称'];
    return {
      records: window.jQuery(t).jqGrid('getGridParam', 'records'),
      data: t.p.data.map((r) => names.map((n) => String(r[n]))),
      shown: [...t.querySelectorAll('tr.jqgrow')].map((tr) =>
        names.map((n) => tr.querySelector(`td[aria-describedby="BZTABLE_${n}"]`).textContent)),
    };
  });
}

async function search(page, number, name) {
  await page.fill('#IWEDIT1', number);
  await page.fill('#IWEDIT2', name);
  await page.evaluate(() => { document.getElementById('BZTABLE').stale = true; });
  await page.click('#IWBUTTON1');
  await waitForGrid(page);
  return readGrid(page);
}

// The rows as the grid should list them: numbered from 1 in the given order.
function listed(rows) {
  return rows.map((r, i) => [String(i + 1), r.标准号, r.标准名称, r.文件名称]);
}

test('the first page lists every row of the table, numbered in table order', { timeout: 60000 }, async () => {
  // Numbers run backwards so that table order differs from any sorting.
  const rows = Array.from({ length: 45 }, (_, i) =>
    row(`GB/T ${9000 - i * 7}-20${10 + (i % 15)}`, `第${i + 1}号 试验方法`));
  await withPage({ sql: bzTableSql(rows) }, async (page, server) => {
    await page.goto(server.url);
    await waitForGrid(page);

    const first = await readGrid(page);
    assert.equal(first.records, 45);
    assert.deepEqual(first.data, listed(rows));
    assert.deepEqual(first.shown, listed(rows).slice(0, first.shown.length));
    assert.ok(first.shown.length > 0);
    assert.match(await page.locator('#gbox_BZTABLE .ui-paging-info').innerText(), /共\s*45\s*条/);

    const caption = page.locator('#gbox_BZTABLE .ui-jqgrid-title');
    assert.ok(await caption.isVisible());
    assert.equal((await caption.textContent()).trim(), 'Norvaly结果');
    const headers = await page.locator('#gbox_BZTABLE .ui-jqgrid-htable th:visible').allTextContents();
    assert.deepEqual(headers.map((h) => h.trim()), ['序号', '标准号', '标准名称', '文件名称']);

    // A page size above the count draws every row.
    await page.selectOption('#gbox_BZTABLE select.ui-pg-selbox', '50');
    await page.waitForFunction(() => document.querySelectorAll('#BZTABLE tr.jqgrow').length === 45);
    assert.deepEqual((await readGrid(page)).shown, listed(rows));
    assert.deepEqual(page.errors, []);
  });
});

test('search by number and name keywords finds exactly the matching rows', { timeout: 90000 }, async (t) => {
  const r = {
    saltFog: row('GB/T 10125-2021', '人造气氛腐蚀试验 盐雾试验'),
    astm: row('ASTM E415-21', 'Standard Test Method for Analysis of Carbon Steel'),
    coal: row('GB/T 476-2008', '煤中碳和氢的测定方法'),
    water: row('HJ 484-2009', '水质 氰化物的测定'),
    percent: row('GB/T 5-2001', '含量 5% 的测定'),
    five: row('GB/T 6-2002', '5 的测定'),
    underscore: row('JJG 1_2', 'A_B 检定规程'),
    anyChar: row('JJG 1x2', 'AxB 检定规程'),
    apostrophe: row('ISO 9', "O'Brien 方法"),
    backslash: row('ISO 10', '路径 C:\\temp 说明'),
  };
  const rows = Object.values(r);
  const cases = [
    { number: 'GB/T', name: '', want: [r.saltFog, r.coal, r.percent, r.five] },
    { number: '', name: '测定', want: [r.coal, r.water, r.percent, r.five] },
    { number: 'GB/T', name: '测定', want: [r.coal, r.percent, r.five] },
    { number: 'HJ', name: '盐雾', want: [] },
    { number: '测定', name: '', want: [] },
    { number: 'zzz', name: '', want: [] },
    { number: 'astm e', name: '', want: [r.astm] },
    { number: '', name: 'STANDARD test', want: [r.astm] },
    { number: '', name: '5%', want: [r.percent] },
    { number: '', name: '%', want: [r.percent] },
    { number: '1_2', name: '', want: [r.underscore] },
    { number: '', name: 'A_B', want: [r.underscore] },
    { number: '', name: "'", want: [r.apostrophe] },
    { number: "'", name: '', want: [] },
    { number: '', name: '\\', want: [r.backslash] },
    { number: '', name: '', want: rows },
  ];
  await withPage({ sql: bzTableSql(rows) }, async (page, server) => {
    await page.goto(server.url);
    await waitForGrid(page);
    assert.deepEqual((await readGrid(page)).data, listed(rows));
    for (const c of cases) {
      await t.test(`number ${JSON.stringify(c.number)}, name ${JSON.stringify(c.name)}`, async () => {
        const grid = await search(page, c.number, c.name);
        assert.equal(grid.records, c.want.length);
        assert.deepEqual(grid.data, listed(c.want));
        assert.deepEqual(grid.shown, listed(c.want));
      });
    }
    assert.deepEqual(page.errors, []);
  });
});

test('hostile values are shown as their literal text and never run', { timeout: 60000 }, async () => {
  const rows = [
    row('<img src=x onerror="window.__xss=1">', '</script><script>window.__xss=2</script>', '{%htmlname%}'),
    row('say "hi" \\ C:\\dir\\', '第一行\n第二行', 'a\u2028b\u2029c.pdf'),
    row('<b>&amp;</b> {%HTMLNAME%', "it's {%htmlname%} 100%", '%}{%'),
    row('plain', '" + (window.__xss=3) + "', "' + (window.__xss=4) + '"),
  ];
  await withPage({ sql: bzTableSql(rows) }, async (page, server) => {
    await page.goto(server.url);
    await waitForGrid(page);
    const first = await readGrid(page);
    assert.deepEqual(first.shown, listed(rows));
    assert.deepEqual(first.data, listed(rows));

    // The same values through a search reply instead of the page.
    const found = await search(page, '', '</script>');
    assert.deepEqual(found.shown, listed([rows[0]]));
    const quoted = await search(page, 'say "hi" \\', '');
    assert.deepEqual(quoted.shown, listed([rows[1]]));
    const all = await search(page, '', '');
    assert.deepEqual(all.shown, listed(rows));

    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator('#BZTABLE_WRP img, #BZTABLE_WRP b').count(), 0);
    assert.deepEqual(page.errors, []);
  });
});

test('the page shows its captions, buttons, links and hints', { timeout: 60000 }, async () => {
  await withPage({ sql: bzTableSql([row('GB 1-2000', '名称')]) + powerTableSql }, async (page, server) => {
    await page.goto(server.url);
    await waitForGrid(page);
    const texts = [
      ['label[for="IWEDIT3"]', '用户名'],
      ['label[for="IWEDIT4"]', '密\u3000码'],
      ['label[for="IWEDIT1"]', '标准号'],
      ['label[for="IWEDIT2"]', '标准名称'],
      ['#IWBUTTON5', '登录'],
      ['#IWBUTTON6', '退出登录'],
      ['#IWBUTTON1', '查询'],
      ['#IWBUTTON3', '清空输入查询内容'],
      ['#IWBUTTON2', '标准清单预览'],
      ['#IWBUTTON4', '打印标准清单'],
      ['#IWLINK1', '主\u3000\u3000页'],
      ['#IWLINK2', '编辑资料'],
    ];
    for (const [selector, text] of texts) {
      const element = page.locator(selector);
      assert.equal((await element.textContent()).trim(), text, selector);
      assert.ok(await element.isVisible(), `${selector} is visible`);
    }
    assert.equal(await page.getAttribute('#IWEDIT1', 'title'), '输入要查询的“标准号”的关键字');
    assert.equal(await page.getAttribute('#IWEDIT2', 'title'), '输入要查询的“标准名称”的关键字');
    assert.equal(await page.getAttribute('#IWEDIT4', 'type'), 'password');
    assert.deepEqual(page.errors, []);
  });
});

test('each browser gets its own session cookie, shared by its pages', { timeout: 60000 }, async () => {
  await withPage({ sql: bzTableSql([row('GB 1-2000', '名称')]) }, async (page, server, context) => {
    const sessionCookie = async (ctx) => {
      const found = (await ctx.cookies(server.url)).filter((c) => c.name === 'velmish');
      assert.equal(found.length, 1, 'one velmish cookie');
      assert.ok(found[0].value.length > 0);
      return found[0].value;
    };
    await page.goto(server.url);
    const first = await sessionCookie(context);

    const second = await browser.newContext();
    try {
      const other = await second.newPage();
      await other.goto(server.url);
      assert.notEqual(await sessionCookie(second), first);
    } finally {
      await second.close();
    }

    const samePage = await context.newPage();
    const response = await samePage.goto(server.url);
    assert.equal(response.status(), 200);
    assert.doesNotMatch((await response.allHeaders())['set-cookie'] ?? '', /velmish=/);
    assert.equal(await sessionCookie(context), first);
  });
});

test('a database error is shown in the page, and the list appears once the database is there', { timeout: 60000 }, async () => {
  // Only table power: the query of bz fails in the engine.
  await withPage({ sql: powerTableSql }, async (page, server) => {
    await page.goto(server.url);
    const message = page.getByText('no such table: bz');
    assert.ok(await message.isVisible());
    assert.equal(await page.locator('#BZTABLE').count(), 0);
  });

  // No database folder at start; the server keeps trying to open it.
  const server = await startServer();
  await withPage({ server }, async (page) => {
    await page.goto(server.url);
    assert.ok(await page.getByText('unable to open database file').isVisible());
    assert.equal(await page.locator('#BZTABLE').count(), 0);

    const rows = [row('GB 1-2000', '第一'), row('GB 2-2000', '第二'), row('GB 3-2000', '第三')];
    runSql(server.dbPath, bzTableSql(rows));
    await page.reload();
    await waitForGrid(page);
    const grid = await readGrid(page);
    assert.equal(grid.records, 3);
    assert.deepEqual(grid.shown, listed(rows));
  });
});

test('a long standard name wraps onto more lines in its cell instead of being cut off', { timeout: 60000 }, async () => {
  const long = '金属材料 室温拉伸试验方法及其不确定度评定'.repeat(8);
  const rows = [row('GB 1', long), row('GB 2', '短名称')];
  await withPage({ sql: bzTableSql(rows) }, async (page, server) => {
    await page.setViewportSize({ width: 1024, height: 800 });
    await page.goto(server.url);
    await waitForGrid(page);
    const cells = await page.evaluate(() => [...document.querySelectorAll('#BZTABLE tr.jqgrow')].map((tr) => {
      const td = tr.querySelector('td[aria-describedby="BZTABLE_标准名称"]');
      return { text: td.textContent, height: td.getBoundingClientRect().height, clipped: td.scrollWidth > td.clientWidth };
    }));
    assert.equal(cells[0].text, long);
    assert.equal(cells[0].clipped, false);
    assert.equal(cells[1].clipped, false);
    // Several lines tall, while the short name keeps one line.
    assert.ok(cells[0].height > 3 * cells[1].height, JSON.stringify(cells));
    assert.deepEqual(page.errors, []);
  });
});
