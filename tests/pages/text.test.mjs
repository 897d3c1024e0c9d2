import assert from 'node:assert/strict';
import {test} from 'node:test';

import {esc, fill, LANGUAGES, makeText, pickLanguage, STRINGS} from '../../desktop/ui/i18n.js';

test('three tables with the same 292 keys in the same order and the same placeholders', () => {
  const keys = Object.keys(STRINGS['pt-BR']);
  assert.equal(keys.length, 292);
  for (const [code] of LANGUAGES) {
    assert.deepEqual(Object.keys(STRINGS[code]), keys, code);
    for (const k of keys) {
      const holes = (s) => [...s.matchAll(/\{([a-z]+)\}/g)].map((m) => m[1]).sort().join();
      assert.equal(holes(STRINGS[code][k]), holes(STRINGS['pt-BR'][k]), code + ' ' + k);
      assert.ok(!/[<>]/.test(STRINGS[code][k]), 'plain text ' + code + ' ' + k);
    }
  }
});

test('language choice: the chosen one, else the system tag the program read, as its own texts do', () => {
  const cases = [['es', 'fr', 'es'], [null, 'pt-PT', 'pt-BR'], [null, 'fr-FR', 'en'], ['xx', 'es-MX', 'en'], [null, undefined, 'en'],
    ['', 'PT', 'pt-BR'], [null, 'es_ES.UTF-8', 'es'], [null, 'pt_BR.UTF-8', 'pt-BR'], [null, 'C', 'en'], ['en', 'es_ES.UTF-8', 'en'], ['pt-BR', 'en_US', 'pt-BR']];
  for (const [chosen, browser, want] of cases) assert.equal(pickLanguage(chosen, browser), want, `${chosen} ${browser}`);
});

test('lookup: the chosen table, then Portuguese, then the key', () => {
  const {t} = makeText(() => 'es', () => 'en');
  assert.equal(t('pair_wants', {d: 'Notebook da Ana'}), 'Notebook da Ana quiere conectarse');
  assert.equal(t('no_such_key'), 'no_such_key');
  assert.equal(t('upd_downloading', {v: '1.2'}), 'Descargando la versión 1.2… {p}%');
  assert.equal(t('upd_downloading', {v: '1.2', p: 40}), 'Descargando la versión 1.2… 40%');
});

test('placeholders are filled in one pass; markup is escaped once', () => {
  assert.equal(fill('{d} e {n}', {d: '{n}', n: 3}), '{n} e 3');
  assert.equal(fill('{f} para {d}', {f: '$&', d: '$1'}), '$& para $1');
  const {th} = makeText(() => 'pt-BR', () => 'pt');
  assert.equal(th('pair_wants', {d: '<img src=x onerror=alert(1)>'}), '&lt;img src=x onerror=alert(1)&gt; quer se ligar');
  assert.equal(th('pair_wants', {d: '"><svg onload=x>'}), '&quot;&gt;&lt;svg onload=x&gt; quer se ligar');
  assert.equal(esc(`&<>"'`), '&amp;&lt;&gt;&quot;&#39;');
  assert.equal(esc(null), '');
});

test('Portuguese joins "de" and "em" with a following "este"/"esta"; names and the other languages stay as they are', () => {
  const pt = makeText(() => 'pt-BR').t;
  const es = makeText(() => 'es').t;
  const en = makeText(() => 'en').t;
  const cases = [
    [pt, 'side_left', {d: pt('this_pc')}, 'À esquerda deste PC'],
    [pt, 'side_right', {d: pt('this_mac')}, 'À direita deste Mac'],
    [pt, 'side_top', {d: 'esta sala'}, 'Acima desta sala'],
    [pt, 'side_bottom', {d: 'estes PCs'}, 'Abaixo destes PCs'],
    [pt, 'paused_sub', {d: pt('this_pc')}, 'Nada entra nem sai deste PC'],
    [pt, 'controlling', {d: pt('this_pc')}, 'Teclado e mouse neste PC'],
    [pt, 'side_left', {d: 'Sala'}, 'À esquerda de Sala'],
    [pt, 'side_left', {d: 'esteira'}, 'À esquerda de esteira'],
    [pt, 'side_left', {d: 'Este PC'}, 'À esquerda de Este PC'],
    [pt, 'ok_sub_one', {d: pt('this_pc')}, '1 dispositivo ligado a este PC'],
    [pt, 'pair_wants', {d: 'este PC'}, 'este PC quer se ligar'],
    [es, 'side_left', {d: es('this_pc')}, 'A la izquierda de este PC'],
    [en, 'side_left', {d: en('this_pc')}, 'Left of this PC'],
  ];
  for (const [t, key, vars, want] of cases) assert.equal(t(key, vars), want, `${key} ${vars.d}`);
});

test('the sound section\'s lead says what listening does: every connected paired computer plays here', () => {
  // [language, the computers whose sound plays here, as "Como funciona" names them, a reading that ties
  // the sound to the computer in use]
  const cases = [
    ['pt-BR', 'cada computador pareado e ligado', /está usando|que você usa/],
    ['en', 'every connected paired computer', /you are using|you use/],
    ['es', 'cada computadora emparejada y conectada', /estás usando|que usas/],
  ];
  for (const [code, who, inUse] of cases) {
    const table = STRINGS[code];
    assert.ok(table.sound_how_body.includes(who), `${code}: "Como funciona" names ${who}`);
    assert.ok(table.sound_lead.includes(who), `${code}: the lead names ${who}: ${table.sound_lead}`);
    assert.doesNotMatch(table.sound_lead, inUse, code);
  }
});
