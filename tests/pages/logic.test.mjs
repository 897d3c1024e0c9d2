import assert from 'node:assert/strict';
import {test} from 'node:test';

import * as L from '../../desktop/ui/logic.js';

test('view named by the fragment', () => {
  for (const [fragment, view] of [['', 'main'], ['main', 'main'], ['painel', 'painel'], ['parear', 'parear'],
    ['boas-vindas', 'boas-vindas'], ['identificar-3', 'identificar'], ['identificar', 'identificar'], ['outra', 'main'],
    ['painel-x', 'main']]) {
    assert.equal(L.viewOf(fragment), view, fragment);
  }
  assert.equal(L.identifyNumber('identificar-2'), '2');
  assert.equal(L.identifyNumber('identificar'), '1');
  assert.equal(L.identifyNumber('identificar-'), '1');
});

test('monitors are numbered by one rule: a non-zero display number, else left to right', () => {
  const a = {x: 1920, y: 0, w: 1920, h: 1080}, b = {x: 0, y: 0, w: 1920, h: 1080}, c = {x: 0, y: 1080, w: 800, h: 600};
  const cases = [
    ['given numbers', [a, b], [2, 1], [2, 1]],
    ['no list: primary right of the second', [a, b], null, [2, 1]],
    ['zeros fall back to place', [a, b], [0, 0], [2, 1]],
    ['mixed', [a, b, c], [5, 0, 0], [5, 1, 2]],
    ['same x, then y', [c, b], [], [2, 1]],
    ['empty', [], [], []],
  ];
  for (const [name, mons, numbers, want] of cases) assert.deepEqual(L.monitorNumbers(mons, numbers), want, name);
  for (const n of L.monitorNumbers([a, b, c], [0, 0, 0])) assert.ok(n > 0);
});

test('unplaced computers go right, left, below, above, then right again', () => {
  const me = {x: 0, y: 0, w: 1920, h: 1080};
  const gap = 1920 * 0.012;
  const size = {w: 1000, h: 500};
  const want = [{x: 1920 + gap, y: 290}, {x: -1000 - gap, y: 290}, {x: 460, y: 1080 + gap}, {x: 460, y: -500 - gap}, {x: 1920 + gap, y: 290}];
  want.forEach((w, i) => assert.deepEqual(L.placeGroup(me, size, L.defaultPlacement(i), gap), w, 'group ' + i));
  assert.deepEqual(L.placeGroup(me, size, {edge: 'left', offset: 0.5, x: 0.5, y: -0.25}, gap), {x: 960, y: -270});
});

test('stage world: gap is 1.2 % of the larger side, a lone computer is scaled down and raised', () => {
  const st = {monitors: [{x: 0, y: 0, w: 2000, h: 1000}], peers: [{id: 'p', kind: 'computer', os: 'linux', monitors: [], connected: true}]};
  const w = L.stageWorld(st, {});
  assert.equal(w.gap, 24);
  assert.deepEqual(w.groups[0].at, {x: 2024, y: -40});
  assert.equal(w.groups[0].unplaced, true);
  const alone = L.stageWorld({monitors: [], peers: []}, {});
  assert.deepEqual(alone.me, {x: 0, y: 0, w: 1920, h: 1080});
  const v = L.stageView(alone.world, 1000, 600, true);
  const fit = Math.min((1000 - 112) / 1920, (600 - 112 - 30) / 1080);
  assert.equal(v.scale, fit * 0.45);
  assert.equal(v.oy, (600 - 30 - 1080 * v.scale) / 2 - 50);
});

test('pushing a dropped group out of another', () => {
  const other = {x: 0, y: 0, w: 1000, h: 1000};
  const cases = [
    ['no overlap', {x: 1000, y: 0, w: 100, h: 100}, {x: 1000, y: 0, w: 100, h: 100}],
    ['100 in x, 300 in y: sideways to the right', {x: 900, y: 100, w: 400, h: 300}, {x: 1000, y: 100, w: 400, h: 300}],
    ['sideways to the left', {x: -300, y: 100, w: 400, h: 300}, {x: -400, y: 100, w: 400, h: 300}],
    ['vertically below', {x: 100, y: 900, w: 300, h: 400}, {x: 100, y: 1000, w: 300, h: 400}],
    ['equal overlaps go vertical, above', {x: 100, y: -100, w: 200, h: 200}, {x: 100, y: -200, w: 200, h: 200}],
  ];
  for (const [name, box, want] of cases) assert.deepEqual(L.pushOut(box, other), want, name);
});

test('snapping a dropped group to an edge', () => {
  const me = {x: 0, y: 0, w: 1000, h: 1000};
  const size = {w: 500, h: 500};
  const cases = [
    ['right', {x: 1000, y: 250}, {edge: 'right', offset: 0.5}],
    ['left top', {x: -500, y: 0}, {edge: 'left', offset: 0}],
    ['below', {x: 500, y: 1000}, {edge: 'bottom', offset: 1}],
    ['above, clamped', {x: -100, y: -600}, {edge: 'top', offset: 0}],
    ['tie goes to the sides', {x: 1000, y: 1000}, {edge: 'right', offset: 1}],
  ];
  for (const [name, pos, want] of cases) assert.deepEqual(L.snap(me, size, pos), want, name);
  assert.deepEqual(L.snap(me, {w: 500, h: 1000}, {x: 1000, y: 300}), {edge: 'right', offset: 0.5}, 'as tall as me');
});

test('pass stretch: the shared stretch, else 15 % of the shorter side at the nearest end', () => {
  const me = {x: 0, y: 0, w: 2000, h: 1000};
  assert.deepEqual(L.passStretch(me, {x: 2000, y: 200}, {w: 500, h: 400}, 'right'), {x0: 2000, x1: 2000, y0: 200, y1: 600});
  assert.deepEqual(L.passStretch(me, {x: 2000, y: 1000}, {w: 500, h: 400}, 'right'), {x0: 2000, x1: 2000, y0: 850, y1: 1000});
  assert.deepEqual(L.passStretch(me, {x: -600, y: -500}, {w: 500, h: 400}, 'top'), {x0: 0, x1: 150, y0: 0, y1: 0});
});

test('a drop lands off every screen and records edge, offset and free position', () => {
  const me = {x: 0, y: 0, w: 1000, h: 1000};
  const d = L.dropGroup(me, {x: 900, y: 100, w: 400, h: 300}, []);
  assert.deepEqual(d.box, {x: 1000, y: 100, w: 400, h: 300});
  assert.deepEqual(d.placement, {edge: 'right', offset: 100 / 700, x: 1, y: 0.1});
});

test('changed entries between two settings objects', () => {
  const read = {input: true, placement: {a: {edge: 'left', offset: 0.5, at: 5}, b: {edge: 'right', offset: 0.5, at: 6}}, phone_screens: {}};
  const next = L.settingsWith(read, {placement: {...read.placement, b: {edge: 'top', offset: 0.2, x: 0, y: -1}}});
  assert.deepEqual(L.changedEntries(read, next), ['placement.b']);
  assert.deepEqual(L.changedEntries(read, L.settingsWith(read, {input: false})), ['input']);
  assert.deepEqual(L.changedEntries(read, L.settingsWith(read, {})), []);
});

test('the arrangement draft keeps only what the user changed over what is stored now', () => {
  const left = {edge: 'left', offset: 0.5, at: 10}, top = {edge: 'top', offset: 0.5, at: 20}, right = {edge: 'right', offset: 0.2, at: 30};
  const dropped = {edge: 'bottom', offset: 0.3, x: 0.1, y: 1.02};
  const A = (placement, mode = 'push', corners = true) => ({placement, mode, corners});
  const cases = [
    // name, base (stored when the draft was taken), draft, stored now, shown after the read, changed by the user
    ['untouched draft follows a change stored elsewhere', A({a: left}), A({a: left}), A({a: top}), A({a: top}), false],
    ['a new computer placed elsewhere appears', A({a: left}), A({a: left}), A({a: left, b: right}), A({a: left, b: right}), false],
    ['a computer forgotten elsewhere goes', A({a: left, b: right}), A({a: left, b: right}), A({a: left}), A({a: left}), false],
    ['the user\'s drop stays over a change to another computer', A({a: left, b: right}), A({a: dropped, b: right}), A({a: left, b: top}), A({a: dropped, b: top}), true],
    ['the user\'s drop stays over a change to the same computer', A({a: left}), A({a: dropped}), A({a: top}), A({a: dropped}), true],
    ['a mode chosen by the user stays, corners follow', A({}, 'push', true), A({}, 'touch', true), A({}, 'push', false), A({}, 'touch', false), true],
    ['corners flipped by the user stay, mode follows', A({}, 'push', true), A({}, 'push', false), A({}, 'ctrl', true), A({}, 'ctrl', false), true],
    ['a change made back to what is stored is no change', A({}, 'push', true), A({}, 'touch', true), A({}, 'touch', true), A({}, 'touch', true), false],
  ];
  for (const [name, base, draft, now, shown, changed] of cases) {
    const next = L.rebaseDraft(draft, base, now);
    assert.deepEqual(next, shown, name);
    assert.equal(L.draftChanged(next, now), changed, name);
  }
  // Nothing is shared with the objects given.
  const now = A({a: top});
  L.rebaseDraft(A({a: left}), A({a: left}), now).placement.a.edge = 'x';
  assert.equal(now.placement.a.edge, 'top');
  assert.deepEqual(L.arrangementOf({}), A({}, 'push', true));
  assert.deepEqual(L.arrangementOf({placement: {a: left}, mode: 'ctrl', corners: false}), A({a: left}, 'ctrl', false));
});

test('support e-mail check', () => {
  const cases = [['a@b.c', true], ['ana.silva@exemplo.com.br', true], ['a@b', false], ['a@b.', false],
    ['a b@c.d', false], ['@b.c', false], ['a@@b.c', false], ['', false], ['a@b.c.', false]];
  for (const [email, ok] of cases) assert.equal(L.emailValid(email), ok, email);
});

test('support failure codes', () => {
  const cases = [['rate_limited: muitas', 'help_err_limit'], ['invalid_email: e-mail inválido', 'help_err_email'],
    ['offline: sem rede', 'help_err_offline'], ['validation_error: x', 'help_err_invalid'], ['error: x', 'help_err_generic'], ['', 'help_err_generic']];
  for (const [text, key] of cases) assert.equal(L.helpErrorKey(text), key, text);
});

test('time since', () => {
  const cases = [[0, 'now', undefined], [59, 'now', undefined], [90, 'min_ago', 2], [3569, 'min_ago', 59], [3600, 'h_ago', 1], [-5, 'now', undefined]];
  for (const [s, key, n] of cases) {
    const a = L.agoKey(1000, 1000 + s);
    assert.equal(a.key, key, String(s));
    assert.equal(a.vars && a.vars.n, n, String(s));
  }
});

test('window fitting', () => {
  assert.equal(L.fitHeight(600, 40), 652);
  assert.equal(L.fitHeight(600, 2), null);
  assert.equal(L.needsResize(302, 300), false);
  assert.equal(L.needsResize(303, 300), true);
  assert.equal(L.panelHeight([100, 50.2]), 181);
});

test('update helpers', () => {
  assert.equal(L.percentDone({feito: 50, total: 200}), 25);
  assert.equal(L.percentDone({feito: 500, total: 200}), 100);
  assert.equal(L.percentDone({feito: 5}), 0);
  assert.equal(L.releaseNotes({notas: {pt: 'p', en: 'e'}}, 'es'), 'e');
  assert.equal(L.releaseNotes({notas: {pt: 'p'}}, 'es'), 'p');
  assert.equal(L.releaseNotes({notas: {es: 's'}}, 'es'), 's');
  assert.equal(L.releaseNotes({}, 'es'), null);
});

test('phone targets: this computer, connected computers, a remembered choice last', () => {
  const st = {id: 'me', monitors: [{x: 0, y: 0, w: 10, h: 10}], monitor_numbers: [0], peers: [
    {id: 'a', name: 'A', kind: 'computer', connected: true, monitors: [{x: 10, y: 0, w: 5, h: 5}, {x: 0, y: 0, w: 5, h: 5}], monitor_numbers: []},
    {id: 'b', name: 'B', kind: 'computer', connected: false, monitors: [{x: 0, y: 0, w: 5, h: 5}], monitor_numbers: [1]}]};
  const targets = L.phoneTargets(st, {computer: 'b', monitor: 1}, 'este PC');
  assert.deepEqual(targets.map((o) => [o.computer, o.n, o.label]), [['me', 1, 'este PC'], ['a', 2, 'A'], ['a', 1, 'A'], ['b', 1, 'B']]);
});
