// The edit page in a real browser: stepping, paging, finding, adding,
// changing and deleting records, as the page shows them and as they land in
// the database (seen by a second browser through the app, since the server
// keeps the database file locked).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { bzTableSql, launchBrowser, openEditPage, powerTableSql, startServer } from './server.mjs';

const timeoutMs = 10000;
const admin = { name: 'admin', password: 'admin123' };
const editor = { name: 'editor', password: 'ed1tor' };
const fixtureTail = powerTableSql + "INSERT INTO power VALUES ('editor', 'ed1tor', '编辑员', '资料编辑', 10);\n";
const columns = ['标准号', '标准名称', '使用部门', '文件名称'];
const departments = ['公用', '检测部', '检验部', '鉴定部'];
const inputIds = ['IWDBEDIT1', 'IWDBEDIT2', 'IWDBEDIT3'];
const buttons = {
  BTNFIRST: 'First', BTNPRIOR: 'Prior', BTNNEXT: 'Next', BTNLAST: 'Last',
  IWBSBUTTON1: '新增', IWBSBUTTON2: '删除', BTNEDIT: '编辑', BTNPOST: '保存', BTNCANCEL: '取消',
};
const pagerTexts = { first: '第一页', prev: '前一页', next: '下一页', last: '最后一页' };
const emptyMessage = 'ADOTable1: Cannot perform this operation on an empty dataset';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function bz(number, name, department = '检测部', file = `${number}.pdf`) {
  return { 标准号: number, 标准名称: name, 使用部门: department, 文件名称: file };
}

// n records whose numbers sort with their position: T-00, T-01, ...
function numbered(n) {
  return Array.from({ length: n }, (_, i) =>
    bz(`T-${String(i).padStart(2, '0')}`, `名称${i}`, departments[i % 4], `f${i}.pdf`));
}

async function newPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(timeoutMs);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  return page;
}

// Runs fn(open) with a server on the rows (table BZ made by sql when given);
// open() gives a page of a fresh browser context. The server must stop
// cleanly afterwards.
async function withServer(rows, fn, sql = bzTableSql(rows)) {
  const server = await startServer({ sql: sql + fixtureTail });
  const contexts = [];
  const pages = [];
  const open = async () => {
    const context = await browser.newContext();
    contexts.push(context);
    const page = await newPage(context);
    pages.push(page);
    return page;
  };
  let ok = false;
  try {
    await fn(open, server);
    assert.deepEqual(pages.flatMap((p) => p.errors), []);
    ok = true;
  } catch (e) {
    if (e instanceof Error) e.message += `\n--- server output ---\n${server.output()}`;
    throw e;
  } finally {
    for (const c of contexts) await c.close();
    if (ok) await server.stop();
    else await server.stop().catch(() => {});
  }
}

async function lockGone(page) {
  await page.locator('#IW_LOCK').waitFor({ state: 'hidden' });
}

function openEdit(page, server, user = admin) {
  return openEditPage(page, server, user);
}

// Clicks and waits until the reply to the event it sends has been applied.
async function press(page, selector) {
  const before = await page.evaluate(() => {
    if (window.__replies === undefined) {
      window.__replies = 0;
      window.jQuery(document).on('ajaxComplete', () => { window.__replies++; });
    }
    return window.__replies;
  });
  await page.click(selector);
  await page.waitForFunction((n) => window.__replies > n, before);
  await lockGone(page);
}

// A pager link sends the whole page; the browser then loads it anew.
async function turnPage(page, action) {
  await page.evaluate(() => { window.__oldPage = true; });
  await page.click(`#TIWDBADVWEBGRID1 a[data-iw-submit="${action}"]`);
  await page.waitForFunction(() => !window.__oldPage && document.readyState === 'complete');
  await lockGone(page);
}

async function find(page, key) {
  await page.fill('#TIWADVEDIT1', key);
  await press(page, '#IWBUTTON2');
}

async function typeRecord(page, record) {
  await page.fill('#IWDBEDIT1', record.标准号);
  await page.fill('#IWDBEDIT2', record.标准名称);
  await page.fill('#IWDBEDIT3', record.文件名称);
  await page.selectOption('#IWDBCOMBOBOX1', record.使用部门);
}

async function dismissMessage(page) {
  await page.click('#IW_MSGBOX button[data-dismiss="modal"]');
  await page.locator('#IW_MSGBOX').waitFor({ state: 'hidden' });
}

// What the edit page shows and allows.
function look(page) {
  return page.evaluate(({ inputIds, buttonIds }) => {
    const byId = (id) => document.getElementById(id);
    const grid = byId('TIWDBADVWEBGRID1');
    const box = byId('IW_MSGBOX');
    return {
      values: [...inputIds, 'IWDBCOMBOBOX1'].map((id) => byId(id).value),
      readOnly: inputIds.map((id) => byId(id).readOnly),
      selectDisabled: byId('IWDBCOMBOBOX1').disabled,
      enabled: Object.fromEntries(buttonIds.map((id) => [id, !byId(id).disabled])),
      rows: [...grid.querySelectorAll('tbody tr')].map((tr) => [...tr.cells].map((td) => {
        const input = td.querySelector('input');
        return input ? { editor: input.id, value: input.value } : td.textContent;
      })),
      pager: [...grid.querySelectorAll('a[data-iw-submit]')].map((a) => `${a.dataset.iwSubmit}:${a.textContent}`),
      message: box && window.jQuery(box).is(':visible') ? box.querySelector('.iw-message-text').textContent : null,
    };
  }, { inputIds, buttonIds: Object.keys(buttons) });
}

// What the page should show with rows in the dataset and record `current`
// (-1: none) current.
function expected(rows, current, { editing = false } = {}) {
  const offset = current < 0 ? 0 : current - (current % 10);
  const record = current < 0 ? {} : rows[current];
  const department = record.使用部门;
  const cells = (r) => columns.map((c) => r[c] ?? '');
  const pager = [];
  if (offset > 0) pager.push('first', 'prev');
  if (offset + 10 < rows.length) pager.push('next', 'last');
  return {
    values: [record.标准号 ?? '', record.标准名称 ?? '', record.文件名称 ?? '',
      departments.includes(department) ? department : '公用'],
    readOnly: Array(3).fill(!editing),
    selectDisabled: !editing,
    enabled: {
      BTNFIRST: !editing, BTNPRIOR: !editing, BTNNEXT: !editing, BTNLAST: !editing,
      IWBSBUTTON1: true, IWBSBUTTON2: true, BTNEDIT: !editing, BTNPOST: editing, BTNCANCEL: editing,
    },
    rows: rows.slice(offset, offset + 10).map((r, i) => (editing && offset + i === current
      ? cells(r).map((value, c) => ({ editor: `TIWDBADVWEBGRID1_C${c}`, value }))
      : cells(r))),
    pager: pager.map((a) => `${a}:${pagerTexts[a]}`),
    message: null,
  };
}

async function assertShows(page, rows, current, options) {
  assert.deepEqual(await look(page), expected(rows, current, options));
}

// ---- the query page of a second browser, to see what the database holds ----

async function openQuery(page, server) {
  await page.goto(server.url);
  await waitForQueryGrid(page);
}

async function waitForQueryGrid(page) {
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

// The rows (标准号, 标准名称, 文件名称) the query page finds for the keywords.
async function stored(page, number = '', name = '') {
  await page.fill('#IWEDIT1', number);
  await page.fill('#IWEDIT2', name);
  await page.evaluate(() => { document.getElementById('BZTABLE').stale = true; });
  await page.click('#IWBUTTON1');
  await waitForQueryGrid(page);
  return page.evaluate(() => {
    const t = document.getElementById('BZTABLE');
    const count = window.jQuery(t).jqGrid('getGridParam', 'records');
    const rows = t.p.data.map((r) => [r.标准号, r.标准名称, r.文件名称].map(String));
    if (rows.length !== count) throw new Error(`grid holds ${rows.length} rows of ${count}`);
    return rows;
  });
}

const asStored = (rows) => rows.map((r) => [r.标准号 ?? '', r.标准名称 ?? '', r.文件名称 ?? '']);

// ---- tests ----

test('the page opens on the first record, read-only, with the first ten records in the grid', { timeout: 30000 }, async () => {
  const rows = numbered(12);
  await withServer(rows, async (open, server) => {
    const page = await open();
    await openEdit(page, server);
    await assertShows(page, rows, 0);

    const headers = await page.locator('#TIWDBADVWEBGRID1 thead th').allTextContents();
    assert.deepEqual(headers, columns);
    for (const [id, hint] of Object.entries(buttons))
      assert.equal(await page.getAttribute(`#${id}`, 'title'), hint, id);
    assert.deepEqual(await page.locator('#IWDBCOMBOBOX1 option').allTextContents(), departments);
    assert.equal((await page.textContent('#IWBUTTON2')).trim(), '查找');

    // Read-only means typing is refused, not only marked.
    await page.focus('#IWDBEDIT2');
    await page.keyboard.type('x');
    assert.equal(await page.inputValue('#IWDBEDIT2'), rows[0].标准名称);

    // Steps through the records with the move buttons.
    const moves = [['#BTNNEXT', 1], ['#BTNNEXT', 2], ['#BTNPRIOR', 1], ['#BTNLAST', 11], ['#BTNNEXT', 11],
      ['#BTNFIRST', 0], ['#BTNPRIOR', 0]];
    for (const [button, current] of moves) {
      await press(page, button);
      await assertShows(page, rows, current);
    }
  });
});

test('an empty table shows nothing; 删除 says the dataset is empty; 编辑 + 保存 stores a record and 取消 drops it', { timeout: 30000 }, async () => {
  await withServer([], async (open, server) => {
    const page = await open();
    await openEdit(page, server);
    await assertShows(page, [], -1);
    assert.equal(await page.locator('#TIWDBADVWEBGRID1 a').count(), 0);

    await press(page, '#IWBSBUTTON2');
    await page.locator('#IW_MSGBOX .iw-message-text').waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#IW_MSGBOX .iw-message-text'), emptyMessage);
    await dismissMessage(page);
    await assertShows(page, [], -1);

    const other = await open();
    await openQuery(other, server);
    assert.deepEqual(await stored(other), []);

    const record = bz('GB 1-2000', '新的标准', '鉴定部', 'gb1.pdf');
    await press(page, '#BTNEDIT');
    await assertShows(page, [{}], 0, { editing: true });
    await typeRecord(page, record);
    await press(page, '#BTNPOST');
    await assertShows(page, [record], 0);
    assert.deepEqual(await stored(other), asStored([record]));

    await press(page, '#IWBSBUTTON2');
    await assertShows(page, [], -1);
    assert.deepEqual(await stored(other), []);

    await press(page, '#BTNEDIT');
    await typeRecord(page, record);
    await press(page, '#BTNCANCEL');
    await assertShows(page, [], -1);
    assert.deepEqual(await stored(other), []);
  });
});

test('the grid shows ten records a page, with only the pager links that lead somewhere', { timeout: 60000 }, async (t) => {
  await t.test('10 records: no pager until a record is added', () => withServer(numbered(10), async (open, server) => {
    const rows = numbered(10);
    const page = await open();
    await openEdit(page, server);
    await assertShows(page, rows, 0);
    await press(page, '#BTNLAST');
    await assertShows(page, rows, 9);
    assert.equal(await page.locator('#TIWDBADVWEBGRID1 a').count(), 0);

    // The eleventh record opens a second page, and deleting it closes it.
    await press(page, '#IWBSBUTTON1');
    await assertShows(page, [...rows, {}], 10, { editing: true });
    const added = bz('T-10', '名称10', '鉴定部', 'f10.pdf');
    await typeRecord(page, added);
    await press(page, '#BTNPOST');
    await assertShows(page, [...rows, added], 10);
    await press(page, '#IWBSBUTTON2');
    await assertShows(page, rows, 9);
  }));

  await t.test('11 records: the second page holds one', () => withServer(numbered(11), async (open, server) => {
    const rows = numbered(11);
    const page = await open();
    await openEdit(page, server);
    await assertShows(page, rows, 0);
    await turnPage(page, 'next');
    await assertShows(page, rows, 10);
    await turnPage(page, 'first');
    await assertShows(page, rows, 0);
    await turnPage(page, 'last');
    await assertShows(page, rows, 10);
    await turnPage(page, 'prev');
    await assertShows(page, rows, 0);
  }));

  await t.test('25 records: pages of 10, 10 and 5', () => withServer(numbered(25), async (open, server) => {
    const rows = numbered(25);
    const page = await open();
    await openEdit(page, server);
    const steps = [
      ['last', 20], ['prev', 10], ['next', 20], ['prev', 10], ['prev', 0], ['next', 10], ['first', 0],
    ];
    for (const [action, current] of steps) {
      await turnPage(page, action);
      await assertShows(page, rows, current);
    }
    // The move buttons turn the grid's page too.
    await turnPage(page, 'next');
    await press(page, '#BTNPRIOR');
    await assertShows(page, rows, 9);
    await press(page, '#BTNNEXT');
    await assertShows(page, rows, 10);
    await press(page, '#BTNLAST');
    await assertShows(page, rows, 24);
    // The page the server draws anew agrees.
    await page.reload();
    await lockGone(page);
    await assertShows(page, rows, 24);
  }));
});

test('查找 goes to the first record whose 标准号 starts with the text, case-sensitively; no match changes nothing', { timeout: 30000 }, async (t) => {
  const rows = [
    bz('GB 100', '甲'), bz('gb 200', '乙'), bz('GB/T 300', '丙'), bz('HJ 400', '丁'), bz('GB/T 500', '戊'),
    ...numbered(6), bz('ZZ 1', '末'),
  ];
  const cases = [
    { key: 'GB/T', at: 2 },
    { key: 'gb', at: 1 },
    { key: 'HJ', at: 3 },
    { key: 'GB', at: 0 },
    { key: 'GB/T 5', at: 4 },
    { key: 'ZZ', at: 11 },
    { key: 'zz', at: 11 },
    { key: 'ZZ 1 ', at: 11 },
    { key: 'B', at: 11 },
    { key: 'XX', at: 11 },
  ];
  await withServer(rows, async (open, server) => {
    const page = await open();
    await openEdit(page, server);
    for (const c of cases) {
      await t.test(JSON.stringify(c.key), async () => {
        await find(page, c.key);
        await assertShows(page, rows, c.at);
        assert.equal(await page.inputValue('#TIWADVEDIT1'), c.key);
      });
    }
  });
});

test('新增 stores a blank record at once, 保存 stores typed values, 取消 restores them and 删除 removes the record', { timeout: 45000 }, async () => {
  const rows = [bz('GB 1-2000', '第一', '检测部'), bz('GB 2-2001', '第二', '检验部'), bz('HJ 3-2002', '第三', '鉴定部')];
  await withServer(rows, async (open, server) => {
    const page = await open();
    await openEdit(page, server);
    const other = await open();
    await openQuery(other, server);
    assert.deepEqual(await stored(other), asStored(rows));

    const model = rows.map((r) => ({ ...r }));
    await press(page, '#IWBSBUTTON1');
    model.push({});
    await assertShows(page, model, 3, { editing: true });
    assert.deepEqual(await stored(other), asStored(model));

    const added = bz('NEW 9-2024', '新增的标准', '检验部', 'new9.pdf');
    await typeRecord(page, added);
    await press(page, '#BTNPOST');
    model[3] = added;
    await assertShows(page, model, 3);
    assert.deepEqual(await stored(other, 'NEW'), asStored([added]));
    assert.deepEqual(await stored(other), asStored(model));

    await press(page, '#BTNFIRST');
    await press(page, '#BTNEDIT');
    await assertShows(page, model, 0, { editing: true });
    await typeRecord(page, bz('GB 1-2000X', '改了', '公用', 'changed.pdf'));
    await press(page, '#BTNCANCEL');
    await assertShows(page, model, 0);
    assert.deepEqual(await stored(other, '', '改了'), []);
    assert.deepEqual(await stored(other), asStored(model));

    await press(page, '#BTNNEXT');
    await press(page, '#IWBSBUTTON2');
    model.splice(1, 1);
    await assertShows(page, model, 1);
    assert.deepEqual(await stored(other), asStored(model));

    // A page opened anew reads the database, 使用部门 included.
    const fresh = await open();
    await openEdit(fresh, server, editor);
    await assertShows(fresh, model, 0);
    await press(fresh, '#BTNLAST');
    await assertShows(fresh, model, 2);
  });
});

test('a 使用部门 outside the list shows 公用 but is kept when the record is saved', { timeout: 30000 }, async (t) => {
  const rows = [bz('GB 1', '其他部门的', '其他'), bz('GB 2', '没有部门的', null), bz('GB 3', '空部门的', '')];
  await withServer(rows, async (open, server) => {
    const page = await open();
    await openEdit(page, server);
    const model = rows.map((r) => ({ ...r }));
    for (const [i, row] of rows.entries()) {
      await t.test(JSON.stringify(row.使用部门), async () => {
        await find(page, row.标准号);
        await assertShows(page, model, i);
        assert.equal(await page.inputValue('#IWDBCOMBOBOX1'), '公用');
        await press(page, '#BTNEDIT');
        await page.fill('#IWDBEDIT2', `${row.标准名称}改`);
        await press(page, '#BTNPOST');
        model[i] = { ...row, 标准名称: `${row.标准名称}改` };
        await assertShows(page, model, i);
      });
    }
    const fresh = await open();
    await openEdit(fresh, server, editor);
    await assertShows(fresh, model, 0);
    assert.deepEqual((await look(fresh)).rows.map((r) => r[2]), ['其他', '', '']);
  });
});

test('quotes, markup and long text are shown literally in the inputs and the grid, and saved literally', { timeout: 30000 }, async () => {
  const long = '很长的名称'.repeat(150) + ' end';
  const rows = [
    bz(`GB "1" 'a'`, '<b>x</b>', '检测部', '&amp; <i>y</i>.pdf'),
    bz('GB 2 <script>window.__x=1</script>', long, '检验部', `a\\b "c" 'd' &lt;`),
    bz('GB 3', '<img src=x onerror="window.__x=2">', '鉴定部', '{%htmlname%}'),
  ];
  await withServer(rows, async (open, server) => {
    const page = await open();
    await openEdit(page, server);
    const model = rows.map((r) => ({ ...r }));
    for (let i = 0; i < rows.length; i++) {
      if (i > 0) await press(page, '#BTNNEXT');
      await assertShows(page, model, i);
    }

    const typed = `<b>新</b> "q" 'r' &lt; ${long}`;
    await press(page, '#BTNEDIT');
    await page.fill('#IWDBEDIT2', typed);
    await press(page, '#BTNPOST');
    model[2] = { ...rows[2], 标准名称: typed };
    await assertShows(page, model, 2);

    // The same values drawn into a whole page instead of sent as changes.
    await page.reload();
    await lockGone(page);
    await assertShows(page, model, 2);

    const other = await open();
    await openQuery(other, server);
    assert.deepEqual(await stored(other, 'GB 3'), asStored([model[2]]));

    assert.equal(await page.locator('#TIWDBADVWEBGRID1 tbody :is(b, i, img, script)').count(), 0);
    assert.equal(await page.evaluate(() => window.__x), undefined);
  });
});

test('while editing, the current grid row has editors, and what is typed there is saved', { timeout: 30000 }, async () => {
  const rows = numbered(14);
  await withServer(rows, async (open, server) => {
    const page = await open();
    await openEdit(page, server);
    await find(page, 'T-12');
    await press(page, '#BTNEDIT');
    await assertShows(page, rows, 12, { editing: true });
    assert.equal(await page.locator('#TIWDBADVWEBGRID1 tbody input[type="text"]').count(), 4);

    const name = '表格里改的 <b>名</b>';
    const file = 'grid "file".pdf';
    await page.fill('#TIWDBADVWEBGRID1_C1', name);
    await page.fill('#TIWDBADVWEBGRID1_C3', file);
    await press(page, '#BTNPOST');
    const model = rows.map((r) => ({ ...r }));
    model[12] = { ...rows[12], 标准名称: name, 文件名称: file };
    await assertShows(page, model, 12);

    const other = await open();
    await openQuery(other, server);
    assert.deepEqual(await stored(other, 'T-12'), asStored([model[12]]));
  });
});

test('主　　页 while editing drops what was not saved and returns to the query page', { timeout: 45000 }, async (t) => {
  const rows = [bz('GB 1-2000', '第一'), bz('GB 2-2001', '第二')];
  const cases = [
    { start: '#BTNEDIT', kept: rows },
    // 新增 has stored its blank record already.
    { start: '#IWBSBUTTON1', kept: [...rows, {}] },
  ];
  for (const c of cases) {
    await t.test(c.start, () => withServer(rows, async (open, server) => {
      const page = await open();
      await openEdit(page, server);
      await press(page, c.start);
      await typeRecord(page, bz('LOST 1', '不该保存', '鉴定部', 'lost.pdf'));
      assert.equal(await page.locator('#IWLINK1').textContent(), '主\u3000\u3000页');
      await page.click('#IWLINK1');
      await page.locator('body[data-iw-form="MainForm"]').waitFor({ state: 'attached' });
      await waitForQueryGrid(page);
      assert.deepEqual(await stored(page), asStored(c.kept));

      const other = await open();
      await openQuery(other, server);
      assert.deepEqual(await stored(other), asStored(c.kept));
      assert.deepEqual(await stored(other, 'LOST'), []);

      // Still logged in: the edit page opens again on what is stored.
      await page.click('#IWLINK2');
      await page.locator('body[data-iw-form="EditForm"]').waitFor({ state: 'attached' });
      await lockGone(page);
      await assertShows(page, c.kept, 0);
    }));
  }
});

// ---- two editors at once ----

const refusedHead = '以下修改未能写入数据库，仍待保存：';
const refusedTail = '可改正后再次保存，或点击“取消”放弃这些修改并重新读取记录。';
const refused = (...lines) => [refusedHead, ...lines, refusedTail].join('\n');
const cells = (page) => look(page).then((l) => l.rows.map((r) => r[0]));

async function expectMessage(page, text) {
  await page.locator('#IW_MSGBOX .iw-message-text').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#IW_MSGBOX .iw-message-text'), text);
  await dismissMessage(page);
}

test('a change the database refuses is reported with its record and the engine\'s words, and stays pending until corrected or cancelled', { timeout: 60000 }, async () => {
  const rows = [bz('A1', '甲'), bz('A2', '乙'), bz('A3', '丙')];
  const sql = bzTableSql(rows).replace('标准号 TEXT', '标准号 TEXT UNIQUE');
  await withServer(rows, async (open, server) => {
    const a = await open();
    await openEdit(a, server);
    const b = await open();
    await openEdit(b, server, editor);
    const other = await open();
    await openQuery(other, server);

    // Both add a record and give it the same number: the second save is refused.
    await press(b, '#IWBSBUTTON1');
    await typeRecord(b, bz('A4', 'B 的'));
    await press(b, '#BTNPOST');
    await press(a, '#IWBSBUTTON1');
    await typeRecord(a, bz('A4', 'A 的'));
    await press(a, '#BTNPOST');
    await expectMessage(a, refused('标准号“A4”的记录（修改）：UNIQUE constraint failed: BZ.标准号'));
    assert.deepEqual(await cells(a), ['A1', 'A2', 'A3', 'A4']);
    assert.deepEqual((await look(a)).enabled, { ...expected(rows, 0).enabled, BTNCANCEL: true });
    assert.deepEqual(await stored(other), asStored([...rows, bz('A4', 'B 的'), {}]));

    // Corrected and saved: written, no message, 取消 off again.
    await press(a, '#BTNEDIT');
    await a.fill('#IWDBEDIT1', 'A5');
    await press(a, '#BTNPOST');
    const mine = { ...bz('A4', 'A 的'), 标准号: 'A5' };
    await assertShows(a, [...rows, mine], 3);
    assert.deepEqual(await stored(other), asStored([...rows, bz('A4', 'B 的'), mine]));

    // Refused again, then cancelled: the change goes and the table is read
    // anew, B's record included.
    await find(a, 'A2');
    await press(a, '#BTNEDIT');
    await a.fill('#IWDBEDIT1', 'A1');
    await press(a, '#BTNPOST');
    await expectMessage(a, refused('标准号“A1”的记录（修改）：UNIQUE constraint failed: BZ.标准号'));
    assert.deepEqual(await cells(a), ['A1', 'A1', 'A3', 'A5']);
    await press(a, '#BTNCANCEL');
    const all = [...rows, bz('A4', 'B 的'), mine];
    await assertShows(a, all, 1);
    assert.deepEqual(await stored(other), asStored(all));
  }, sql);
});

test('a stale save or delete never lands on the record that took over the freed rowid', { timeout: 60000 }, async () => {
  const rows = [bz('n1', '一'), bz('n2', '二'), bz('n3', '三')];
  await withServer(rows, async (open, server) => {
    const a = await open();
    await openEdit(a, server);
    const b = await open();
    await openEdit(b, server, editor);
    const other = await open();
    await openQuery(other, server);
    // B deletes the last record and adds one, which gets the freed rowid.
    const replaceLast = async (record) => {
      await press(b, '#BTNLAST');
      await press(b, '#IWBSBUTTON2');
      await press(b, '#IWBSBUTTON1');
      await typeRecord(b, record);
      await press(b, '#BTNPOST');
    };
    const bNew = bz('B-new', 'B 的新记录');
    await replaceLast(bNew);

    await press(a, '#BTNLAST');
    await press(a, '#BTNEDIT');
    await a.fill('#IWDBEDIT2', 'n3 edited');
    await press(a, '#BTNPOST');
    await expectMessage(a, refused('标准号“n3”的记录（修改）：记录已被他人修改或删除'));
    assert.deepEqual(await stored(other), asStored([rows[0], rows[1], bNew]));
    // Pending, not vanished, until 取消 drops it and reads the table again.
    assert.equal((await look(a)).rows[2][1], 'n3 edited');
    await press(a, '#BTNCANCEL');
    await assertShows(a, [rows[0], rows[1], bNew], 2);

    const bNewer = bz('B-newer', 'B 的又一条');
    await replaceLast(bNewer);
    await press(a, '#IWBSBUTTON2');
    await expectMessage(a, refused('标准号“B-new”的记录（删除）：记录已被他人修改或删除'));
    assert.deepEqual(await stored(other), asStored([rows[0], rows[1], bNewer]));
    await press(a, '#BTNCANCEL');
    await assertShows(a, [rows[0], rows[1], bNewer], 1);

    // A change to a row nobody else touched is written as before.
    await press(a, '#BTNEDIT');
    await a.fill('#IWDBEDIT2', '二改');
    await press(a, '#BTNPOST');
    assert.deepEqual(await stored(other), asStored([rows[0], bz('n2', '二改'), bNewer]));
  });
});

test('a table WITHOUT ROWID keyed by 标准号 can be edited, and a new record without a number is held until it has one', { timeout: 30000 }, async () => {
  const rows = [bz('K1', '甲'), bz('K2', '乙')];
  const sql = bzTableSql(rows).replace('标准号 TEXT', '标准号 TEXT PRIMARY KEY').replace(');', ') WITHOUT ROWID;');
  await withServer(rows, async (open, server) => {
    const page = await open();
    await openEdit(page, server);
    await assertShows(page, rows, 0);
    await press(page, '#BTNEDIT');
    await page.fill('#IWDBEDIT1', 'K1x');
    await press(page, '#BTNPOST');
    await press(page, '#IWBSBUTTON1');
    await expectMessage(page, refused('标准号为空的记录（新增）：NOT NULL constraint failed: BZ.标准号'));
    const added = bz('K3', '丙');
    await typeRecord(page, added);
    await press(page, '#BTNPOST');
    const model = [{ ...rows[0], 标准号: 'K1x' }, rows[1], added];
    await assertShows(page, model, 2);
    const other = await open();
    await openQuery(other, server);
    assert.deepEqual(await stored(other), asStored(model));
  }, sql);
});

// ---- layout ----

test('the grid keeps its column widths with no scroll bar, and the find input sits visibly in its group', { timeout: 30000 }, async (t) => {
  const rows = [bz('GB 1', '很长的标准名称'.repeat(40)), ...numbered(3)];
  await withServer(rows, async (open, server) => {
    const page = await open();
    await openEdit(page, server);
    for (const width of [1280, 800]) {
      await t.test(`${width} px`, async () => {
        await page.setViewportSize({ width, height: 800 });
        const m = await page.evaluate(() => {
          const grid = document.getElementById('TIWDBADVWEBGRID1');
          const box = (el) => el.getBoundingClientRect();
          return {
            widths: [...grid.querySelectorAll('thead th')].map((th) => Math.round(box(th).width)),
            // Overflow that shows (into the region's padding) makes no scroll bar.
            gridScrolls: getComputedStyle(grid).overflowX !== 'visible' && grid.scrollWidth > grid.clientWidth,
            pageScrolls: document.documentElement.scrollWidth > document.documentElement.clientWidth,
          };
        });
        // Collapsed borders: each column may gain or lose a pixel of the shared lines.
        m.widths.forEach((w, i) => assert.ok(Math.abs(w - [150, 300, 128, 150][i]) <= 1, `${m.widths}`));
        assert.equal(m.gridScrolls, false);
        assert.equal(m.pageScrolls, false);

        const group = await page.evaluate(() => {
          const input = document.getElementById('TIWADVEDIT1');
          const group = input.closest('.input-group');
          const parts = [group.querySelector('label'), input, document.getElementById('IWBUTTON2')];
          const css = (el) => getComputedStyle(el);
          return {
            caption: parts[0]?.textContent,
            middles: parts.map((el) => { const r = el.getBoundingClientRect(); return Math.round(r.top + r.height / 2); }),
            lefts: parts.map((el) => Math.round(el.getBoundingClientRect().left)),
            inputWidth: input.getBoundingClientRect().width,
            inputBorder: css(input).borderTopWidth + ' ' + css(input).borderBottomWidth,
            groupBorder: css(group).borderTopWidth + ' ' + css(group).borderTopStyle + ' ' + css(group).borderTopColor,
            inside: group.contains(document.getElementById('IWBUTTON2')),
          };
        });
        assert.equal(group.caption, '根据标准号查找');
        assert.ok(Math.max(...group.middles) - Math.min(...group.middles) <= 1, `${group.middles}`);
        assert.ok(group.lefts[0] < group.lefts[1] && group.lefts[1] < group.lefts[2], `${group.lefts}`);
        assert.ok(group.inputWidth > 200, `${group.inputWidth}`);
        assert.equal(group.inputBorder, '0px 0px');
        assert.equal(group.groupBorder, '1px solid rgb(204, 204, 204)');
        assert.ok(group.inside);
      });
    }
    // Finding still works through the group.
    await find(page, 'T-01');
    await assertShows(page, rows, 2);
  });
});
