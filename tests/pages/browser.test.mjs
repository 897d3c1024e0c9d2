// The pages in a real browser (Debian's chromium, headless, no network) against the real command
// dispatcher: page_server serves the compiled-in pages with their security policy and the
// dispatcher on a loopback WebSocket; shim.js is the page's end of it.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {chromium} from 'playwright-core';

import {changedEntries} from '../../desktop/ui/logic.js';
import {STRINGS} from '../../desktop/ui/i18n.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const SERVER = process.env.PAGE_SERVER;
const SHOTS = process.env.SHOTS_DIR || path.join(here, 'shots');
const SHIM = fs.readFileSync(path.join(here, 'shim.js'), 'utf8');
const FIXTURE = path.join(here, 'fixtures', 'phone-64x128.h264');
fs.mkdirSync(SHOTS, {recursive: true});

let browser;
before(async () => {
  browser = await chromium.launch({executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking']});
});
after(async () => { await browser?.close(); });

// Starts page_server with a scenario; resolves to {port, token, stop}.
function startServer(...args) {
  return new Promise((resolve, reject) => {
    const child = spawn(SERVER, args, {stdio: ['pipe', 'pipe', 'inherit']});
    let out = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error('page_server ended: ' + code)));
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (out.includes('\n')) {
        const [port, token] = line.trim().split(' ');
        resolve({port: Number(port), token, stop: () => new Promise((done, fail) => {
          child.removeAllListeners('exit');
          // A server that does not end within the safety limit is killed, and the test fails.
          const limit = setTimeout(() => child.kill('SIGKILL'), 20000);
          child.on('exit', (code, signal) => {
            clearTimeout(limit);
            if (code === 0) done();
            else fail(new Error(`page_server ended with ${code ?? signal}`));
          });
          child.stdin.end();
        })});
      }
    });
  });
}

// Opens one window's page; collects console errors and page errors.
async function openPage(server, label, file, size) {
  const page = await browser.newPage({viewport: size});
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') problems.push(m.text()); });
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('dialog', (d) => { problems.push('dialog ' + d.message()); d.dismiss(); });
  await page.route((url) => !url.href.startsWith(`http://127.0.0.1:${server.port}/`), (r) => {
    problems.push('outside request ' + r.request().url());
    r.abort();
  });
  await page.addInitScript(SHIM.replaceAll('__CONFIG__', JSON.stringify({port: server.port, token: server.token, window: label})));
  await page.goto(`http://127.0.0.1:${server.port}/${file}`);
  return {page, problems};
}

const call = (page, cmd, args = {}) => page.evaluate(([c, a]) => globalThis.vantiroTransport.invoke(c, a), [cmd, args]);
const calls = (page, cmd) => page.evaluate((c) => globalThis.__vantiroCalls.filter((x) => x.cmd === c), cmd);

// CTest runs the two halves side by side: PAGES_PART=views or flows.
const half = (name) => ({skip: process.env.PAGES_PART && process.env.PAGES_PART !== name ? 'the other half' : false});

const WINDOWS = [
  ['main', 1160, 720, 'arrange_title', 'h1'],
  ['painel', 356, 640, 'ok_title', '.title'],
  ['parear', 660, 430, 'add_device', 'h1'],
  ['boas-vindas', 660, 470, 'welcome_title_pc', 'h1'],
];

async function checkView(server, language, [label, width, height, key, selector]) {
  const {page, problems} = await openPage(server, label, `index.html#${label}`, {width, height});
  await page.waitForSelector(selector);
  assert.equal(await page.textContent(selector), STRINGS[language][key], `${label} title`);
  assert.equal(await page.evaluate(() => document.documentElement.lang), language);
  if (label === 'main') {
    assert.equal(await page.locator('.group').count(), 3, 'this computer, Sala and Cozinha');
    assert.match(await page.textContent('.sidebar'), new RegExp(STRINGS[language].n_connected.replace('{n}', '2')));
  }
  if (label === 'painel') {
    const text = await page.textContent('.window');
    assert.ok(text.includes('Sala') && text.includes('Cozinha') && text.includes('Celular'));
  }
  if (label !== 'boas-vindas') await page.screenshot({path: path.join(SHOTS, `${label}-${language}.png`)});
  assert.deepEqual(problems, [], `${label} ${language}`);
  await page.close();
}

for (const language of ['pt-BR', 'en', 'es']) {
  test(`every view renders from the live dispatcher in ${language}`, half('views'), async () => {
    const server = await startServer('main', `--language=${language}`);
    try {
      await Promise.all([...WINDOWS.map((w) => checkView(server, language, w)), (async () => {
        const {page, problems} = await openPage(server, 'identificar-2', 'index.html#identificar-2', {width: 220, height: 220});
        assert.equal(await page.textContent('.identify .num'), '2');
        assert.deepEqual(problems, []);
        await page.close();
      })()]);
    } finally {
      await server.stop();
    }
  });
}

test('every section of the main window draws, and the support form refuses a bad address locally', half('views'), async () => {
  const server = await startServer('main', '--language=es');
  try {
    const {page, problems} = await openPage(server, 'main', 'index.html#main', {width: 1160, height: 720});
    await page.waitForSelector('.nav');
    for (const [section, key] of [['dispositivos', 'sec_dispositivos'], ['area', 'sec_area'], ['teclado', 'sec_teclado'],
      ['som', 'sec_som'], ['arquivos', 'sec_arquivos'], ['geral', 'sec_geral'], ['ajuda', 'help_title'], ['telas', 'arrange_title']]) {
      await page.click(`[data-act=section][data-v=${section}]`);
      assert.equal(await page.textContent('.content h1'), STRINGS.es[key], section);
    }
    await page.click('[data-act=section][data-v=ajuda]');
    await page.fill('#help-email', 'ana@exemplo');
    await page.fill('#help-message', 'O mouse não passa.');
    await page.click('[data-act=helpSend]');
    assert.equal(await page.textContent('.alert'), STRINGS.es.help_err_email);
    assert.deepEqual(await calls(page, 'enviar_suporte'), []);
    await page.click('[data-act=helpCancel]');
    assert.equal(await page.textContent('.content h1'), STRINGS.es.arrange_title);
    // The language selector saves the choice and the next drawing is in English.
    await page.click('[data-act=section][data-v=geral]');
    await page.selectOption('#language', 'en');
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    assert.equal(await page.textContent('.content h1'), STRINGS.en.sec_geral);
    assert.equal((await call(page, 'estado')).settings.language, 'en');
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await server.stop();
  }
});

test('the support form shows the exact request before anything is sent', half('flows'), async () => {
  const server = await startServer('main', '--language=pt-BR');
  try {
    const {page, problems} = await openPage(server, 'main', 'index.html#main', {width: 1160, height: 720});
    await page.waitForSelector('.nav');
    await page.click('[data-act=section][data-v=ajuda]');
    await page.fill('#help-email', ' ana@exemplo.com ');
    await page.fill('#help-message', 'O mouse não passa <b>.');
    await page.click('[data-act=helpSend]');
    await page.waitForSelector('.support-body');
    const [asked] = await calls(page, 'suporte_previa');
    const pedido = {tipo: 'bug', email: 'ana@exemplo.com', mensagem: 'O mouse não passa <b>.', idioma: 'pt-BR', registro: false};
    assert.deepEqual(asked.args, {pedido});
    // What the page shows is the body the dispatcher builds, as text.
    assert.equal(await page.textContent('.support-body'), await call(page, 'suporte_previa', {pedido}));
    assert.match(await page.textContent('.support-body'), /"message":"O mouse não passa <b>\."/);
    assert.deepEqual(await calls(page, 'enviar_suporte'), []);
    // Back to editing, then confirmed: the request sent is the one shown.
    await page.click('[data-act=helpEdit]');
    assert.equal(await page.inputValue('#help-message'), 'O mouse não passa <b>.');
    await page.click('[data-act=helpSend]');
    await page.waitForSelector('.support-body');
    await page.click('[data-act=helpConfirm]');
    await page.waitForSelector('.alert');
    const sent = await calls(page, 'enviar_suporte');
    assert.equal(sent.length, 1);
    assert.deepEqual(sent[0].args, {pedido});
    // This test build has no support service: the page says it is offline.
    assert.equal(await page.textContent('.alert > div'), STRINGS['pt-BR'].help_err_offline);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await server.stop();
  }
});

// A build without an update host, key or support address, through the program's own update bridge
// and support requests: the page says updates are not set up, offers no switch or check, and the
// help section offers e-mail only.
test('a build without update host, key or support address says so and offers e-mail only', half('flows'), async () => {
  for (const language of ['pt-BR', 'en', 'es']) {
    const server = await startServer('main', `--language=${language}`, '--bare-build');
    try {
      const {page, problems} = await openPage(server, 'main', 'index.html#main', {width: 1160, height: 720});
      await page.waitForSelector('.nav');
      const info = await call(page, 'info');
      assert.deepEqual(info.update, {estado: 'nao_configurada'});
      assert.equal(info.suporte, false);
      assert.equal(info.update_auto, false);
      await assert.rejects(call(page, 'atualizacao_automatica', {ligado: true}), /não configurada/);

      await page.click('[data-act=section][data-v=geral]');
      const plate = page.locator('[data-update=not-set-up]');
      const said = await plate.textContent();
      assert.ok(said.includes(STRINGS[language].upd_not_set_up) && said.includes(STRINGS[language].upd_not_set_up_sub), said);
      for (const act of ['updateAuto', 'updateCheck', 'updateInstall']) {
        assert.equal(await page.locator(`[data-act=${act}]`).count(), 0, act);
      }
      assert.ok(!(await page.textContent('.content')).includes(STRINGS[language].upd_current));
      assert.equal(await page.locator('.update-bar').count(), 0);
      await page.screenshot({path: path.join(SHOTS, `geral-sem-servicos-${language}.png`)});

      await page.click('[data-act=section][data-v=ajuda]');
      await page.waitForSelector('[data-help=mail-only]');
      assert.equal(await page.textContent('[data-help=mail-only] .strong'), STRINGS[language].help_mail_only.replace('{m}', 'suporte@vantiro.io'));
      for (const form of ['#help-email', '#help-message', '#help-kind', '[data-act=helpSend]']) {
        assert.equal(await page.locator(form).count(), 0, form);
      }
      await page.screenshot({path: path.join(SHOTS, `ajuda-sem-servicos-${language}.png`)});
      await page.click('[data-act=link][data-v^="mailto:"]');
      await page.waitForFunction(() => globalThis.__vantiroCalls.some((x) => x.cmd === 'abrir_link'));
      assert.deepEqual((await calls(page, 'abrir_link')).map((x) => x.args), [{url: 'mailto:suporte@vantiro.io'}]);
      assert.deepEqual(await calls(page, 'suporte_previa'), []);
      assert.deepEqual(await calls(page, 'atualizacao_procurar'), []);
      assert.deepEqual(problems, [], language);
      await page.close();
    } finally {
      await server.stop();
    }
  }
});

test('names from peers render as text, never as markup', half('flows'), async () => {
  const server = await startServer('hostile', '--language=en');
  try {
    for (const [label, width, height] of [['painel', 356, 640], ['main', 1160, 720]]) {
      const {page, problems} = await openPage(server, label, `index.html#${label}`, {width, height});
      await page.waitForSelector('.window');
      if (label === 'main') await page.click('[data-act=section][data-v=dispositivos]');
      const text = await page.textContent('#app');
      assert.ok(text.includes('<img src=x onerror=window.__xss=1>'), label);
      assert.ok(text.includes('"><svg onload=window.__xss=2>'), label);
      assert.ok(text.includes('{n}'), label);
      assert.equal(await page.locator('#app img, #app svg[onload]').count(), 0);
      assert.equal(await page.evaluate(() => globalThis.__xss), undefined);
      assert.deepEqual(problems, []);
      await page.close();
    }
  } finally {
    await server.stop();
  }
});

test('the panel marks the computer that holds the mouse by its id, not its name', half('flows'), async () => {
  const server = await startServer('twins', '--language=en');
  try {
    const {page, problems} = await openPage(server, 'painel', 'index.html#painel', {width: 356, height: 640});
    await page.waitForSelector('.rows');
    const rows = page.locator('.rows .dev-row');
    assert.equal(await rows.count(), 2);
    assert.deepEqual([await rows.nth(0).locator('.badge').count(), await rows.nth(1).locator('.badge').count()], [0, 1]);
    assert.match(await page.textContent('.head'), /Sala is using this computer/);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await server.stop();
  }
});

test('a drag on the stage applies exactly the moved computer; Undo and Apply follow the draft', half('flows'), async () => {
  const server = await startServer('main', '--language=en');
  try {
    const {page, problems} = await openPage(server, 'main', 'index.html#main', {width: 1160, height: 720});
    await page.waitForSelector('.group.draggable');
    const ids = await call(page, 'teste_ids');
    const undo = page.locator('[data-act=undo]');
    const apply = page.locator('[data-act=apply]');
    assert.equal(await apply.isDisabled(), true);
    assert.equal(await undo.isDisabled(), true);

    const drag = async (dx, dy) => {
      const g = page.locator(`.group[data-id="${ids.Sala}"] .label`);
      const box = await g.boundingBox();
      const me = await page.locator('.group[data-id=me]').boundingBox();
      await page.mouse.move(box.x + 20, box.y + 8);
      await page.mouse.down();
      await page.mouse.move(box.x + 22, box.y + 9);
      await page.mouse.move(me.x + dx, me.y + dy, {steps: 5});
      await page.mouse.up();
    };
    // A press that moves less than 4 px changes nothing.
    const label = await page.locator(`.group[data-id="${ids.Sala}"] .label`).boundingBox();
    await page.mouse.move(label.x + 20, label.y + 8);
    await page.mouse.down();
    await page.mouse.move(label.x + 22, label.y + 9);
    await page.mouse.up();
    assert.equal(await apply.isDisabled(), true);

    await drag(-250, 20);
    assert.equal(await apply.isDisabled(), false);
    await undo.click();
    assert.equal(await apply.isDisabled(), true);
    assert.equal(await undo.isDisabled(), true);

    const before = (await call(page, 'estado')).settings;
    await drag(-250, 20);
    await apply.click();
    await page.waitForFunction(() => document.querySelector('.toast'));
    const sent = (await calls(page, 'aplicar')).at(-1).args.ajustes;
    assert.deepEqual(changedEntries(before, sent), [`placement.${ids.Sala}`]);
    assert.equal(sent.placement[ids.Sala].edge, 'left');
    const after = (await call(page, 'estado')).settings;
    assert.equal(after.placement[ids.Sala].edge, 'left');
    assert.ok(after.placement[ids.Sala].at > 0);
    assert.deepEqual(changedEntries(before, after), [`placement.${ids.Sala}`]);
    await page.waitForFunction(() => document.querySelector('[data-act=apply]').disabled);
    assert.equal(await undo.isDisabled(), true);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await server.stop();
  }
});

test('a phone dropped on a monitor tile shows there', half('flows'), async () => {
  const server = await startServer('main', '--language=pt-BR');
  try {
    const {page, problems} = await openPage(server, 'main', 'index.html#main', {width: 1160, height: 720});
    await page.waitForSelector('.phone-chip');
    const ids = await call(page, 'teste_ids');
    const chip = await page.locator('.phone-chip').boundingBox();
    const tile = await page.locator(`.mon[data-computer="${ids.Sala}"]`).boundingBox();
    await page.mouse.move(chip.x + 10, chip.y + 10);
    await page.mouse.down();
    await page.mouse.move(tile.x + tile.width / 2, tile.y + tile.height / 2, {steps: 6});
    assert.equal(await page.locator('.mon.drop').count(), 1);
    await page.mouse.up();
    await page.waitForFunction(() => document.querySelector('.toast'));
    const after = (await call(page, 'estado')).settings;
    assert.equal(after.phone_screens[ids.Celular].computer, ids.Sala);
    assert.equal(after.phone_screens[ids.Celular].monitor, 1);
    await page.waitForSelector(`.mon[data-computer="${ids.Sala}"] .mon-phone`);
    assert.equal(await page.inputValue('.phone-screen'), `${ids.Sala}|1`);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await server.stop();
  }
});

test('the phone page decodes the stream and draws it turned, with letterbox coordinates', half('flows'), async () => {
  const server = await startServer('main', '--language=en', `--fixture=${FIXTURE}`, '--rotation=90');
  try {
    const ids = await (async () => {
      const {page} = await openPage(server, 'main', 'index.html#painel', {width: 300, height: 300});
      const v = await call(page, 'teste_ids');
      await page.close();
      return v;
    })();
    const label = 'celular-' + ids.Celular;
    const {page, problems} = await openPage(server, label, `celular.html#${ids.Celular}`, {width: 420, height: 460});
    await page.waitForFunction(() => document.getElementById('screen').dataset.drawn, null, {timeout: 20000});
    assert.equal(await page.getAttribute('#screen', 'data-drawn'), '64x128');
    assert.equal(await page.isHidden('#overlay'), true);
    // 64 × 128 turned a quarter: shown 128 × 64, letterboxed above and below in the 420 × 414 stage.
    const canvas = await page.locator('#screen').boundingBox();
    const shot = await page.screenshot({clip: canvas});
    fs.writeFileSync(path.join(SHOTS, 'celular-en.png'), shot);
    const colour = (x, y) => page.evaluate(async ([b64, x, y]) => {
      const img = new Image();
      img.src = 'data:image/png;base64,' + b64;
      await img.decode();
      const c = new OffscreenCanvas(img.width, img.height);
      const g = c.getContext('2d');
      g.drawImage(img, 0, 0);
      return [...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
    }, [shot.toString('base64'), x, y]);
    const pictureH = 420 * 64 / 128;
    const top = (canvas.height - pictureH) / 2;
    const [r1, g1, b1] = await colour(60, Math.round(top + pictureH / 2));
    assert.ok(r1 > 180 && g1 < 80 && b1 < 80, `left of the turned picture is red: ${r1},${g1},${b1}`);
    const [r2, g2] = await colour(400, Math.round(top + pictureH / 2));
    assert.ok(g2 > 180 && r2 < 100, `the phone's top band is at the right: ${r2},${g2}`);
    const [r3, g3, b3] = await colour(210, Math.round(top / 2));
    assert.ok(r3 < 30 && g3 < 30 && b3 < 30, 'letterbox');

    // The picture's top-left corner is x 0, y 0; a press in the letterbox sends nothing.
    await page.mouse.click(canvas.x + 1, canvas.y + top + 1);
    await page.mouse.click(canvas.x + 210, canvas.y + top / 2);
    await page.waitForTimeout(200);
    const touches = (await call(page, 'teste_shell')).filter((c) => c.includes('MirrorTouch'));
    assert.equal(touches.length, 2, touches.join('\n'));
    const down = JSON.parse(touches[0].slice(touches[0].indexOf('{')));
    assert.equal(down.action, 'down');
    assert.ok(Math.abs(down.x) < 0.01 && Math.abs(down.y) < 0.03, JSON.stringify(down));
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await server.stop();
  }
});

test('a pairing run from searching to done', half('flows'), async () => {
  const server = await startServer('empty', '--language=en');
  try {
    const {page, problems} = await openPage(server, 'parear', 'index.html#parear', {width: 660, height: 430});
    await page.waitForSelector('.qr svg', {timeout: 15000});
    assert.equal(await page.locator('.qr svg script, .qr svg [onload]').count(), 0);
    await call(page, 'teste_parceiro');
    await page.waitForSelector('.code', {timeout: 15000});
    assert.match(await page.textContent('.code'), /^\d{3} +\d{3}$/);
    assert.equal(await page.locator('.qr').count(), 0, 'the QR code goes once a device is found');
    assert.match(await page.textContent('.card'), /Notebook .* wants to connect/);
    await page.click('[data-act=pairYes]');
    await page.waitForSelector('[data-act=pairArrange]', {timeout: 15000});
    assert.match(await page.textContent('.pair-right'), /Notebook .* is connected/);
    const steps = await page.evaluate(() => globalThis.__vantiroCalls.map((c) => c.cmd));
    assert.ok(steps.includes('parear_iniciar') && steps.includes('parear_responder'));
    await page.waitForFunction(async () => (await globalThis.vantiroTransport.invoke('estado')).peers.length === 1);
    await page.click('[data-act=pairArrange]');
    await page.waitForFunction(async () => (await globalThis.vantiroTransport.invoke('teste_shell')).some((c) => c.startsWith('plugin:window|hide')));
    const shell = await call(page, 'teste_shell');
    assert.ok(shell.some((c) => c.startsWith('abrir {"janela":"main","secao":"telas"}')), shell.join('\n'));
    // Another window shown leaves the finished run alone; the pairing window shown again starts a
    // new one. (The event reaches the page before the hook's answer does.)
    const starts = async () => (await calls(page, 'parear_iniciar')).length;
    const before = await starts();
    await call(page, 'teste_abriu', {janela: 'main'});
    await call(page, 'teste_abriu', {janela: 'painel'});
    assert.equal(await starts(), before, 'a hidden pairing window starts no run');
    await call(page, 'teste_abriu', {janela: 'parear'});
    assert.equal(await starts(), before + 1);
    await call(page, 'parear_cancelar');
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await server.stop();
  }
});

test('the drag chip shows its name as text and a malformed escape does not throw', half('flows'), async () => {
  const server = await startServer('empty');
  try {
    for (const [fragment, name, badge] of [['3|%3Cimg%20src%3Dx%3E.txt', '<img src=x>.txt', '+2'], ['1|100%', '100%', null], ['2|%E2%8', '\uFFFD%8', '+1']]) {
      const {page, problems} = await openPage(server, 'arrasto', `arrasto.html#${fragment}`, {width: 240, height: 56});
      await page.waitForFunction(() => document.readyState === 'complete');
      assert.equal(await page.textContent('#name'), name);
      assert.equal(await page.isVisible('#count'), badge !== null);
      if (badge) assert.equal(await page.textContent('#count'), badge);
      assert.deepEqual(problems, []);
      await page.close();
    }
  } finally {
    await server.stop();
  }
});
