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

// Starts page_server with a scenario (an object first: variables for its environment); resolves to
// {port, token, stop}.
function startServer(...args) {
  const env = typeof args[0] === 'object' ? {...process.env, ...args.shift()} : process.env;
  for (const k of Object.keys(env)) if (env[k] === undefined) delete env[k];
  return new Promise((resolve, reject) => {
    const child = spawn(SERVER, args, {stdio: ['pipe', 'pipe', 'inherit'], env});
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

// A program whose folder other users can write, with a release ready: the general section says
// the folder takes no update, in each language, and the install the page asks for is refused.
test('a program folder others can write is named on the page and takes no install', half('flows'), async () => {
  for (const language of ['pt-BR', 'en', 'es']) {
    const server = await startServer('main', `--language=${language}`, '--open-program-folder');
    try {
      const {page, problems} = await openPage(server, 'main', 'index.html#main', {width: 1160, height: 720});
      await page.waitForSelector('.nav');
      assert.equal((await call(page, 'info')).update.pasta_aberta, '/opt/comum/vantiro');
      await page.click('[data-act=section][data-v=geral]');
      const said = page.locator('[data-update=open-folder]');
      assert.equal(await said.textContent(), STRINGS[language].upd_open_folder.replace('{p}', '/opt/comum/vantiro'));
      await page.screenshot({path: path.join(SHOTS, `geral-pasta-aberta-${language}.png`)});
      await assert.rejects(call(page, 'atualizacao_instalar'), /pode ser alterada por outros usuários/);
      await page.locator('.plate', {has: said}).locator('[data-act=updateInstall]').click();
      await page.waitForFunction((text) => document.querySelector('.toast')?.textContent === text, STRINGS[language].upd_failed);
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
    assert.equal(await rows.count(), 3);
    const badges = [];
    for (let i = 0; i < 3; ++i) badges.push(await rows.nth(i).locator('.badge').count());
    assert.deepEqual(badges, [0, 1, 1], 'the one that controls this computer and the one it controls');
    assert.match(await page.textContent('.head'), /Keyboard and mouse on Sala/);
    assert.equal(await page.locator('.head [data-act=takeBack]').count(), 1);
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

test('Devices\' "View screen" asks the phone and says that the phone must accept; a phone gone says it could not', half('flows'), async () => {
  for (const language of ['pt-BR', 'en', 'es']) {
    const server = await startServer('main', `--language=${language}`);
    try {
      const {page, problems} = await openPage(server, 'main', 'index.html#main', {width: 1160, height: 720});
      await page.waitForSelector('[data-act=section][data-v=dispositivos]');
      await page.click('[data-act=section][data-v=dispositivos]');
      const show = page.locator('.dev-row [data-act=phoneShow]');
      assert.equal(await show.count(), 1, 'one phone to show');
      await show.click();
      await page.waitForFunction((text) => document.querySelector('.toast')?.textContent === text, STRINGS[language].phone_asked);
      assert.deepEqual(await call(page, 'teste_ouviu', {nome: 'Celular'}), ['MirrorAsk'], `${language}: the phone is asked`);
      await call(page, 'teste_sumiu', {nome: 'Celular'});
      await show.click();
      await page.waitForFunction((text) => document.querySelector('.toast')?.textContent === text, STRINGS[language].phone_ask_failed);
      assert.deepEqual(problems, [], language);
      await page.close();
    } finally {
      await server.stop();
    }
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

test('the Close of the done and failed columns cancels the run and hides the pairing window', half('flows'), async () => {
  const server = await startServer('empty', '--language=pt-BR');
  try {
    const {page, problems} = await openPage(server, 'parear', 'index.html#parear', {width: 660, height: 430});
    await page.waitForSelector('.pair-right .spinner', {timeout: 15000});
    const hides = async () => (await call(page, 'teste_shell')).filter((c) => c.startsWith('plugin:window|hide')).length;
    let n = 0;
    for (const step of [{step: 'failed', reason: 'connection timed out'}, {step: 'done', name: 'Notebook da Ana'}]) {
      await page.evaluate((s) => globalThis.__vantiroEmit('pareamento', s), step);
      await page.click('.pair-right [data-act=pairClose]');
      n += 1;
      await page.waitForFunction(async (k) => (await globalThis.vantiroTransport.invoke('teste_shell')).filter((c) => c.startsWith('plugin:window|hide')).length === k, n);
      assert.equal((await calls(page, 'parear_cancelar')).length, n, step.step);
      assert.equal(await hides(), n, step.step);
    }
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await server.stop();
  }
});

// [scenario, its paired computers, whether the silencing switch is offered]
const MUTE_CASES = [
  ['empty', 'none', false],
  ['windows', 'a Windows computer and a phone', false],
  ['mac', 'a Windows computer and an absent Mac', true],
  ['linux', 'an absent Linux computer', true],
  ['main', 'a Linux computer, an absent Mac and a phone', true],
];

test('the sound section offers silencing the sender only when a paired Mac or Linux computer can do it', half('flows'), async () => {
  for (const [scenario, peers, offered] of MUTE_CASES) {
    const server = await startServer(scenario, '--language=en');
    try {
      const {page, problems} = await openPage(server, 'main', 'index.html?secao=som#main', {width: 1160, height: 720});
      await page.waitForSelector('[data-act=soundToggle][data-v=ligado]');
      const mute = page.locator('[data-act=soundToggle][data-v=silenciar]');
      assert.equal(await mute.count(), offered ? 1 : 0, `${scenario}: ${peers}`);
      assert.equal(await page.textContent('.content h1'), STRINGS.en.sec_som);
      // Listening on: the switch, where offered, can be used and its change is saved.
      await page.click('[data-act=soundToggle][data-v=ligado]');
      await page.waitForSelector('[data-act=soundToggle][data-v=ligado][aria-checked=true]');
      if (offered) {
        assert.equal(await mute.getAttribute('aria-disabled'), null, scenario);
        await mute.click();
        await page.waitForSelector('[data-act=soundToggle][data-v=silenciar][aria-checked=true]');
        assert.deepEqual((await calls(page, 'som_ajustar')).at(-1).args, {ligado: true, silenciar: true, volume: 1});
        assert.equal((await call(page, 'som')).silenciar, true);
      } else {
        assert.equal(await mute.count(), 0, `${scenario} with listening on`);
      }
      if (scenario === 'empty' || scenario === 'mac') await shot(page, `som-${scenario}`);
      assert.deepEqual(problems, [], scenario);
      await page.close();
    } finally {
      await server.stop();
    }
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

// Every text element whose content does not fit its box: wider than the box (an ellipsis or a
// cut), or reaching past the window or past an ancestor that clips it. Returns "text (why)" lines.
const findOverflow = (page) => page.evaluate(() => {
  const out = [];
  const clips = (s) => s.overflowX !== 'visible' || s.overflowY !== 'visible';
  for (const el of document.querySelectorAll('#app *')) {
    if (![...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
    const s = getComputedStyle(el);
    if (s.display === 'none' || s.visibility === 'hidden') continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    const text = el.textContent.trim().replace(/\s+/g, ' ').slice(0, 70);
    if (el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) out.push(`${text} (wider than its box: ${el.scrollWidth} > ${el.clientWidth})`);
    else if (clips(s) && el.clientHeight > 0 && el.scrollHeight > el.clientHeight + 1) out.push(`${text} (taller than its box)`);
    if (r.right > innerWidth + 1 || r.left < -1) { out.push(`${text} (past the window)`); continue; }
    if (r.bottom > innerHeight + 1 && !el.closest('.scroll')) { out.push(`${text} (below the window)`); continue; }
    for (let a = el.parentElement; a && a.id !== 'app'; a = a.parentElement) {
      if (!clips(getComputedStyle(a))) continue;
      const ar = a.getBoundingClientRect();
      if (r.right > ar.right + 1 || r.left < ar.left - 1) out.push(`${text} (cut by ${a.className || a.tagName})`);
      break;
    }
  }
  return out;
});

// The contrast of every drop-down's text and of its choices against what they are drawn on: the
// engine's native box is light, so a drop-down must draw its own.
const selectColours = (page) => page.evaluate(() => [...document.querySelectorAll('#app select')].flatMap((el) =>
  [el, ...el.options].map((x) => {
    const s = getComputedStyle(x);
    return {what: (el.id || el.className) + (x === el ? '' : ' ' + x.textContent), color: s.color, background: s.backgroundColor, appearance: s.appearance};
  })));
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, b2] = c.match(/[\d.]+/g).slice(0, 3).map((v) => Number(v) / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}
async function legibleSelects(page, what) {
  for (const c of await selectColours(page)) {
    if (!c.what.includes(' ')) assert.equal(c.appearance, 'none', `${what}: ${c.what} draws its own box`);
    assert.ok(!/rgba\(.*, 0\)$/.test(c.background), `${what}: ${c.what} has a background of its own`);
    assert.ok(contrast(c.color, c.background) >= 4.5, `${what}: ${c.what} ${c.color} on ${c.background}`);
  }
}

// Notes in `cut` every text of the page that does not fit, after the drawing settled.
async function noOverflow(page, what, cut) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  for (const line of await findOverflow(page)) cut.push(`${what}: ${line}`);
}

const shot = (page, name) => page.screenshot({path: path.join(SHOTS, name + '.png')});

// Where each sidebar entry stands and how high it is, as "section top height" lines.
const navRoom = (page) => page.evaluate(() => [...document.querySelectorAll('.sidebar .nav-btn')].map((b) => {
  const r = b.getBoundingClientRect();
  return `${b.dataset.v} ${Math.round(r.top)} ${Math.round(r.height)}`;
}));

for (const language of ['pt-BR', 'en', 'es']) {
  test(`no text is cut off in any view in ${language}`, half('views'), async () => {
    const server = await startServer('main', `--language=${language}`);
    const L = STRINGS[language];
    const cut = [];
    try {
      // The tray panel, as it is and paused.
      {
        const {page, problems} = await openPage(server, 'painel', 'index.html#painel', {width: 356, height: 720});
        await page.waitForSelector('.rows');
        await noOverflow(page, `panel ${language}`, cut);
        await shot(page, `overflow-painel-${language}`);
        await page.click('[data-act=pause]');
        await page.waitForSelector('[data-act=resume]');
        await noOverflow(page, `paused panel ${language}`, cut);
        await shot(page, `overflow-painel-pausado-${language}`);
        await page.click('[data-act=resume]');
        await page.waitForSelector('[data-act=pause]');
        assert.deepEqual(problems, []);
        await page.close();
      }
      // Every section of the main window.
      {
        const {page, problems} = await openPage(server, 'main', 'index.html#main', {width: 1160, height: 720});
        await page.waitForSelector('.nav');
        // The sidebar's entries stand still whichever of them is the current one.
        const moved = [];
        let room = await navRoom(page);
        const sameRoom = async (what) => {
          const now = await navRoom(page);
          if (JSON.stringify(now) !== JSON.stringify(room)) moved.push(`${what}: ${now.join(', ')} (was ${room.join(', ')})`);
        };
        for (const [section, key] of [['telas', 'arrange_title'], ['dispositivos', 'sec_dispositivos'], ['area', 'sec_area'], ['teclado', 'sec_teclado'],
          ['som', 'sec_som'], ['arquivos', 'sec_arquivos'], ['geral', 'sec_geral'], ['ajuda', 'help_title']]) {
          await page.click(`[data-act=section][data-v=${section}]`);
          assert.equal(await page.textContent('.content h1'), L[key]);
          await sameRoom(`main ${section} ${language}`);
          await noOverflow(page, `main ${section} ${language}`, cut);
          await legibleSelects(page, `main ${section} ${language}`);
          await shot(page, `overflow-main-${section}-${language}`);
        }
        // The smallest the window can be made.
        await page.setViewportSize({width: 900, height: 520});
        await page.click('[data-act=section][data-v=telas]');
        room = await navRoom(page);
        for (const section of ['telas', 'dispositivos', 'area', 'teclado', 'som', 'arquivos', 'geral', 'ajuda']) {
          await page.click(`[data-act=section][data-v=${section}]`);
          await sameRoom(`main ${section} 900 × 520 ${language}`);
          await noOverflow(page, `main ${section} 900 × 520 ${language}`, cut);
          if (section === 'telas' || section === 'ajuda') await shot(page, `overflow-main-${section}-pequena-${language}`);
        }
        assert.deepEqual(moved, [], 'sidebar entries moved when another became the current one');
        assert.deepEqual(problems, []);
        await page.close();
      }
      // The pairing window through its steps: the left tile stays where it is, and the done and
      // failed columns carry a Close of their own beside their first button, as the footer does.
      {
        const {page, problems} = await openPage(server, 'parear', 'index.html#parear', {width: 660, height: 430});
        await page.waitForSelector('.qr svg', {timeout: 15000});
        const left = async () => (await page.locator('.pair-left > :first-child').boundingBox());
        const first = await left();
        await noOverflow(page, `pairing searching ${language}`, cut);
        await shot(page, `overflow-parear-procurando-${language}`);
        for (const step of [{step: 'found', name: 'Notebook da Ana', code: '123 456'}, {step: 'waiting', name: 'Notebook da Ana'},
          {step: 'failed', reason: 'connection timed out'}, {step: 'done', name: 'Notebook da Ana'}]) {
          await page.evaluate((s) => globalThis.__vantiroEmit('pareamento', s), step);
          await page.waitForFunction((s) => document.querySelector(s === 'found' ? '.code' : s === 'waiting' ? '.pair-right .spinner'
              : s === 'failed' ? '.alert' : '[data-act=pairArrange]'), step.step);
          await noOverflow(page, `pairing ${step.step} ${language}`, cut);
          await shot(page, `overflow-parear-${step.step}-${language}`);
          assert.deepEqual(await left(), first, `the left tile stays put at ${step.step}`);
          if (step.step === 'done' || step.step === 'failed') {
            const closes = await page.$$eval('[data-act=pairClose]', (els) => els.map((e) => [
              e.closest('.pair-right') ? 'column' : e.closest('.footer') ? 'footer' : 'elsewhere',
              e.className, e.textContent, e.previousElementSibling?.dataset.act ?? null]));
            assert.deepEqual(closes, [['column', 'btn ghost', L.close, step.step === 'done' ? 'pairArrange' : 'pairAgain'],
              ['footer', 'btn ghost', L.close, null]], step.step);
          }
        }
        assert.deepEqual(problems, []);
        await page.close();
      }
      // The first-run window: the network this computer has, and the count of one step of one at
      // the footer's left, on Done's line.
      {
        const {page, problems} = await openPage(server, 'boas-vindas', 'index.html#boas-vindas', {width: 660, height: 470});
        await page.waitForSelector('[data-act=welcomeDone]');
        const text = await page.textContent('.window');
        assert.ok(text.includes(L.local_network_sub_pc), 'the network this computer has');
        const count = page.locator('.footer > :first-child');
        assert.equal(await count.textContent(), L.n_of_m.replace('{n}', '1').replace('{m}', '1'));
        const [c, d] = [await count.boundingBox(), await page.locator('.footer > [data-act=welcomeDone]').boundingBox()];
        assert.ok(c.x + c.width <= d.x && Math.abs(c.y + c.height / 2 - (d.y + d.height / 2)) < 1, `count ${JSON.stringify(c)}, Done ${JSON.stringify(d)}`);
        await noOverflow(page, `first run ${language}`, cut);
        await shot(page, `overflow-boas-vindas-${language}`);
        assert.deepEqual(problems, []);
        await page.close();
      }
      // The panel while this computer controls another and is controlled: the longest head.
      const twins = await startServer('twins', `--language=${language}`);
      try {
        const {page, problems} = await openPage(twins, 'painel', 'index.html#painel', {width: 356, height: 720});
        await page.waitForSelector('.head [data-act=takeBack]');
        await noOverflow(page, `panel controlling ${language}`, cut);
        await shot(page, `overflow-painel-controlando-${language}`);
        assert.deepEqual(problems, []);
        await page.close();
      } finally {
        await twins.stop();
      }
      assert.deepEqual(cut, [], 'texts cut off');
    } finally {
      await server.stop();
    }
  });
}

// Each sidebar entry as the window draws it: its title, weight, how many lines the title takes, the
// entry's height, and whether the title reaches past the entry's padding or the entry past the
// sidebar's.
const sidebarEntries = (page) => page.evaluate(() => [...document.querySelectorAll('.sidebar .nav-btn')].map((b) => {
  const label = b.querySelector('.nav-label > span') || b.querySelector(':scope > span');
  const range = document.createRange();
  range.selectNodeContents(label);
  const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  const sidebar = b.closest('.sidebar');
  const [br, tr, sr] = [b.getBoundingClientRect(), range.getBoundingClientRect(), sidebar.getBoundingClientRect()];
  const [bs, ss] = [getComputedStyle(b), getComputedStyle(sidebar)];
  const cut = tr.right > br.right - parseFloat(bs.paddingRight) + 0.5 || label.scrollWidth > label.clientWidth + 1 ||
      br.right > sr.right - parseFloat(ss.paddingRight) + 0.5;
  return {v: b.dataset.v, text: label.textContent, current: b.classList.contains('current'), weight: getComputedStyle(label).fontWeight,
    lines, height: br.height, cut};
}));

// The faces that drew a node's text, as the browser reports them.
async function facesOf(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const {root} = await cdp.send('DOM.getDocument', {depth: -1});
    await cdp.send('CSS.enable');
    const {nodeId} = await cdp.send('DOM.querySelector', {nodeId: root.nodeId, selector});
    const {fonts} = await cdp.send('CSS.getPlatformFontsForNode', {nodeId});
    return fonts.map((f) => f.familyName).join(', ');
  } finally {
    await cdp.detach();
  }
}

for (const language of ['pt-BR', 'en', 'es']) {
  test(`every sidebar title stays on one line at the smallest window in ${language}, current or not`, half('views'), async (t) => {
    const server = await startServer('main', `--language=${language}`);
    try {
      const {page, problems} = await openPage(server, 'main', 'index.html#main', {width: 900, height: 520});
      await page.waitForSelector('.nav');
      const wrong = [];
      for (const section of ['telas', 'dispositivos', 'area', 'teclado', 'som', 'arquivos', 'geral', 'ajuda']) {
        await page.click(`[data-act=section][data-v=${section}]`);
        await page.waitForSelector(`.sidebar .nav-btn.current[data-v=${section}]`);
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const entries = await sidebarEntries(page);
        assert.equal(entries.length, 9, 'seven sections, help and the language');
        const current = entries.filter((e) => e.current);
        assert.deepEqual(current.map((e) => [e.v, e.weight]), [[section, '600']], 'the current entry is drawn bold');
        for (const e of entries) {
          if (e.lines !== 1) wrong.push(`${section}: "${e.text}" takes ${e.lines} lines${e.current ? ' when current' : ''}`);
          if (e.cut) wrong.push(`${section}: "${e.text}" reaches past its entry or the sidebar`);
        }
        const heights = [...new Set(entries.map((e) => e.height.toFixed(1)))];
        if (heights.length !== 1) wrong.push(`${section}: entries of heights ${entries.map((e) => `${e.text} ${e.height.toFixed(1)}`).join(', ')}`);
        const box = await page.locator('.sidebar').boundingBox();
        await page.screenshot({path: path.join(SHOTS, `sidebar-${section}-${language}.png`), clip: box});
      }
      await page.click('[data-act=section][data-v=area]');
      t.diagnostic(`${language}: titles drawn in ${await facesOf(page, '.sidebar .nav-btn.current .nav-label > span')}`);
      assert.deepEqual(wrong, []);
      assert.deepEqual(problems, []);
      await page.close();
    } finally {
      await server.stop();
    }
  });
}

// Waits until the page has read the state again after `before` reads of "som" (the last read of a
// refresh) and drawn what it was going to draw.
async function readAgain(page, before) {
  await page.waitForFunction((n) => globalThis.__vantiroCalls.filter((c) => c.cmd === 'som').length > n, before);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}
const reads = (page) => page.evaluate(() => globalThis.__vantiroCalls.filter((c) => c.cmd === 'som').length);

test('a refresh never takes a control from under the user', half('flows'), async () => {
  const server = await startServer('main', '--language=en');
  try {
    const main = await openPage(server, 'main', 'index.html#main', {width: 1160, height: 720});
    const panel = await openPage(server, 'painel', 'index.html#painel', {width: 356, height: 640});
    await main.page.waitForSelector('.nav');
    await main.page.click('[data-act=section][data-v=geral]');
    // The language list is open (focused) while another window pauses everything.
    const select = await main.page.$('#language');
    await main.page.focus('#language');
    const n = await reads(main.page);
    await panel.page.click('[data-act=pause]');
    await readAgain(main.page, n);
    assert.equal(await select.evaluate((el) => el.isConnected && document.activeElement === el), true, 'the list stays');
    assert.equal(await main.page.getAttribute('[data-act=toggle][data-v=paused]', 'aria-checked'), 'false', 'drawing held back');
    // The choice made in it is kept and drawn, with everything read meanwhile.
    await main.page.selectOption('#language', 'es');
    await main.page.waitForFunction(() => document.documentElement.lang === 'es');
    assert.equal(await main.page.textContent('.content h1'), STRINGS.es.sec_geral);
    assert.equal(await main.page.getAttribute('[data-act=toggle][data-v=paused]', 'aria-checked'), 'true');
    assert.equal(await main.page.inputValue('#language'), 'es');
    assert.equal(await main.page.evaluate(() => document.activeElement.id), 'language', 'the new list has the focus back');
    // Once the list lets go of the focus, a held drawing is made.
    const m = await reads(main.page);
    await panel.page.click('[data-act=resume]');
    await readAgain(main.page, m);
    assert.equal(await main.page.getAttribute('[data-act=toggle][data-v=paused]', 'aria-checked'), 'true', 'still held');
    await main.page.locator('.scroll .section').nth(1).click({position: {x: 8, y: 8}});
    assert.notEqual(await main.page.evaluate(() => document.activeElement.id), 'language');
    await main.page.waitForFunction(() => document.querySelector('[data-act=toggle][data-v=paused]').getAttribute('aria-checked') === 'false');

    // The first-run window's Done takes its first click, even when the state changes under the press.
    const welcome = await openPage(server, 'boas-vindas', 'index.html#boas-vindas', {width: 660, height: 470});
    await welcome.page.waitForSelector('[data-act=welcomeDone]');
    const done = await welcome.page.locator('[data-act=welcomeDone]').boundingBox();
    await welcome.page.mouse.move(done.x + done.width / 2, done.y + done.height / 2);
    await welcome.page.mouse.down();
    const k = await reads(welcome.page);
    await main.page.selectOption('#language', 'pt-BR');
    await readAgain(welcome.page, k);
    await welcome.page.mouse.up();
    await welcome.page.waitForFunction(async () => (await globalThis.vantiroTransport.invoke('teste_shell')).some((c) => c.startsWith('abrir {"janela":"main"')));
    assert.equal((await call(welcome.page, 'estado')).settings.welcomed, true);
    await welcome.page.waitForFunction(() => document.documentElement.lang === 'pt-BR');
    for (const p of [main, panel, welcome]) {
      assert.deepEqual(p.problems, []);
      await p.page.close();
    }
  } finally {
    await server.stop();
  }
});

test('the screens section shows the stored arrangement and offers to apply only what the user changed', half('flows'), async () => {
  const server = await startServer('main', '--language=en');
  try {
    const {page, problems} = await openPage(server, 'main', 'index.html#main', {width: 1160, height: 720});
    const other = await openPage(server, 'painel', 'index.html#painel', {width: 356, height: 640});
    await page.waitForSelector('.group.draggable');
    const ids = await call(page, 'teste_ids');
    const apply = page.locator('[data-act=apply]');
    const undo = page.locator('[data-act=undo]');
    const disabled = async () => [await apply.isDisabled(), await undo.isDisabled()];
    assert.deepEqual(await disabled(), [true, true], 'nothing changed at open');
    // Stored elsewhere (another window, or the other computer): the section follows, nothing to apply.
    const store = async (patch) => {
      const s = (await call(other.page, 'estado')).settings;
      await call(other.page, 'aplicar', {ajustes: {...s, ...patch(s)}});
    };
    // Where Sala's group is drawn against this computer's: 'above' or 'left'.
    const salaIs = (where) => page.waitForFunction(([id, w]) => {
      const s = document.querySelector(`.group[data-id="${id}"] .mons`).getBoundingClientRect();
      const m = document.querySelector('.group[data-id=me] .mons').getBoundingClientRect();
      return w === 'above' ? s.bottom <= m.top + 2 : s.right <= m.left + 2;
    }, [ids.Sala, where], {timeout: 10000});
    await store(() => ({placement: {[ids.Sala]: {edge: 'top', offset: 0.5}}}));
    await salaIs('above');
    assert.deepEqual(await disabled(), [true, true], 'a stored change is not the user\'s');

    // The user moves Sala to the left; meanwhile the pass mode is changed elsewhere.
    const g = await page.locator(`.group[data-id="${ids.Sala}"] .label`).boundingBox();
    const me = await page.locator('.group[data-id=me]').boundingBox();
    await page.mouse.move(g.x + 20, g.y + 8);
    await page.mouse.down();
    await page.mouse.move(g.x + 26, g.y + 12);
    await page.mouse.move(me.x - 250, me.y + 20, {steps: 5});
    await page.mouse.up();
    assert.deepEqual(await disabled(), [false, false]);
    await store(() => ({mode: 'touch'}));
    await page.waitForSelector('[data-act=mode][data-v=touch][aria-checked=true]');
    await salaIs('left');
    assert.deepEqual(await disabled(), [false, false]);
    await apply.click();
    await page.waitForFunction(() => document.querySelector('[data-act=apply]').disabled);
    const sent = (await calls(page, 'aplicar')).at(-1).args.ajustes;
    assert.equal(sent.placement[ids.Sala].edge, 'left');
    assert.equal(sent.mode, 'touch', 'the mode stored elsewhere is not written back');
    assert.deepEqual(await disabled(), [true, true], 'after Apply');
    // A refresh later, still nothing to apply; a click on the disabled Apply saves nothing.
    const n = await reads(page);
    await readAgain(page, n + 1);
    assert.deepEqual(await disabled(), [true, true]);
    const count = (await calls(page, 'aplicar')).length;
    await apply.click({force: true});
    assert.equal((await calls(page, 'aplicar')).length, count);
    // Undo after a change leaves both off.
    await page.click('[data-act=mode][data-v=ctrl]');
    assert.deepEqual(await disabled(), [false, false]);
    await undo.click();
    assert.deepEqual(await disabled(), [true, true]);
    assert.equal(await page.getAttribute('[data-act=mode][data-v=touch]', 'aria-checked'), 'true');
    assert.deepEqual(problems, []);
    assert.deepEqual(other.problems, []);
    await page.close();
    await other.page.close();
  } finally {
    await server.stop();
  }
});

test('Portuguese joins "de" with this computer\'s name: the side of each edge and the paused panel', half('flows'), async () => {
  const server = await startServer('main', '--language=pt-BR');
  try {
    const {page, problems} = await openPage(server, 'painel', 'index.html#painel', {width: 356, height: 720});
    await page.waitForSelector('.rows');
    const ids = await call(page, 'teste_ids');
    for (const [edge, want] of [['left', 'À esquerda deste PC'], ['right', 'À direita deste PC'], ['top', 'Acima deste PC'],
      ['bottom', 'Abaixo deste PC']]) {
      const s = (await call(page, 'estado')).settings;
      await call(page, 'aplicar', {ajustes: {...s, placement: {[ids.Sala]: {edge, offset: 0.5}}}});
      await page.evaluate(() => globalThis.__vantiroEmit('abriu', 'painel'));
      await page.waitForFunction((w) => document.querySelector('.rows').textContent.includes(w), want, {timeout: 10000});
    }
    await page.click('[data-act=pause]');
    await page.waitForSelector('[data-act=resume]');
    assert.equal(await page.textContent('.head .small'), 'Nada entra nem sai deste PC');
    assert.ok(!(await page.textContent('.window')).includes('de este'));
    await page.click('[data-act=resume]');
    await page.waitForSelector('[data-act=pause]');
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await server.stop();
  }
});

test('the wordmark is drawn in the typeface the pages carry', half('flows'), async () => {
  const server = await startServer('main', '--language=en');
  try {
    for (const [label, file, size] of [['main', 'index.html#main', {width: 1160, height: 720}], ['arrasto', 'arrasto.html#1|a.txt', {width: 240, height: 56}]]) {
      const {page, problems} = await openPage(server, label, file, size);
      await page.waitForFunction(() => document.readyState === 'complete');
      const faces = await page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].map((f) => `${f.family.replaceAll('"', '')} ${f.weight} ${f.status}`);
      });
      assert.deepEqual(faces, ['Outfit 300 800 loaded'], label);
      const response = await page.request.get(`http://127.0.0.1:${server.port}/fonts/outfit-latin.woff2`);
      assert.equal(response.headers()['content-type'], 'font/woff2');
      assert.equal((await response.body()).subarray(0, 4).toString('latin1'), 'wOF2');
      assert.deepEqual(problems, [], label);
      await page.close();
    }
  } finally {
    await server.stop();
  }
});

test('a desk the user closed is not waited for', half('flows'), async () => {
  const server = await startServer('desks', '--language=en');
  try {
    const panel = await openPage(server, 'painel', 'index.html#painel', {width: 356, height: 640});
    await panel.page.waitForSelector('.hero.on');
    assert.match(await panel.page.textContent('.hero'), new RegExp(STRINGS.en.sh_closed));
    assert.ok(!(await panel.page.textContent('.hero')).includes(STRINGS.en.sh_waiting));
    const main = await openPage(server, 'main', 'index.html#main', {width: 1160, height: 720});
    await main.page.waitForSelector('.nav');
    await main.page.click('[data-act=section][data-v=teclado]');
    const text = await main.page.textContent('.content');
    assert.ok(text.includes(STRINGS.en.super_host_closed.replace('{d}', 'Sala · display 1')), text);
    assert.ok(!text.includes(STRINGS.en.super_host_waiting), text);
    for (const p of [panel, main]) {
      assert.deepEqual(p.problems, []);
      await p.page.close();
    }
  } finally {
    await server.stop();
  }
});

test('the pages speak the language the program reads from the system, not the browser\'s', half('flows'), async () => {
  // A Spanish session whose locale is not generated: the web view would fall back to English.
  const server = await startServer({LANG: 'es_ES.UTF-8', LANGUAGE: undefined, LC_ALL: undefined, LC_MESSAGES: undefined}, 'main');
  try {
    const {page, problems} = await openPage(server, 'painel', 'index.html#painel', {width: 356, height: 640});
    await page.waitForSelector('.title');
    assert.notEqual(await page.evaluate(() => navigator.language.slice(0, 2)), 'es', 'the browser is not Spanish');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'es');
    assert.equal(await page.textContent('.title'), STRINGS.es.ok_title);
    // A language chosen in the program wins over the system's.
    const s = (await call(page, 'estado')).settings;
    await call(page, 'aplicar', {ajustes: {...s, language: 'pt-BR'}});
    await page.waitForFunction(() => document.documentElement.lang === 'pt-BR');
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    await server.stop();
  }
});
