import assert from 'node:assert/strict';
import {test} from 'node:test';

import {parseChip, percentDecode} from '../../desktop/ui/chip.js';
import {codecFrom, imageRect, keyFor, nals, notches, parseFrame, point} from '../../desktop/ui/phone.js';

const bytes = (...b) => new Uint8Array(b);

test('frames of 9 bytes or fewer are dropped; bit 0 marks a key frame', () => {
  assert.equal(parseFrame(bytes(1, 0, 0, 0, 0, 0, 0, 0, 0)), null);
  const f = parseFrame(bytes(3, 9, 9, 9, 9, 9, 9, 9, 9, 0xaa));
  assert.equal(f.key, true);
  assert.deepEqual([...f.data], [0xaa]);
  assert.equal(parseFrame(bytes(2, 0, 0, 0, 0, 0, 0, 0, 0, 1)).key, false);
});

test('NAL units behind three- and four-byte start codes', () => {
  const data = bytes(0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88);
  assert.deepEqual(nals(data).map((u) => [...u]), [[0x67, 0x42, 0xc0, 0x1f], [0x68, 0xce], [0x65, 0x88]]);
  assert.equal(codecFrom(data), 'avc1.42c01f');
  assert.equal(codecFrom(bytes(0, 0, 1, 0x67, 0x42, 0xc0)), null, 'short SPS');
  assert.equal(codecFrom(bytes(0, 0, 1, 0x65, 1, 2, 3)), null, 'no SPS');
});

test('picture rectangle and pointer positions, rotation and letterbox', () => {
  const r = imageRect({width: 1080, height: 2400, rotation: 90}, 480, 216);
  assert.deepEqual(r, {x: 0, y: 0, w: 480, h: 216});
  assert.deepEqual(point(r, 0, 0), {x: 0, y: 0, inside: true});
  const upright = imageRect({width: 1080, height: 2400, rotation: 0}, 400, 400);
  assert.deepEqual(upright, {x: 110, y: 0, w: 180, h: 400});
  assert.equal(point(upright, 50, 200).inside, false, 'letterbox');
  assert.deepEqual(point(upright, 200, 100), {x: 0.5, y: 0.25, inside: true});
  assert.deepEqual(imageRect(null, 10, 20), {x: 0, y: 0, w: 10, h: 20});
});

test('wheel notches and keys', () => {
  assert.equal(notches(100, 0) * 3, 3);
  assert.equal(notches(3, 1), 1);
  assert.equal(notches(1, 2), 3);
  const cases = [[{key: 'Enter'}, 'enter'], [{key: 'Enter', ctrlKey: true}, null], [{key: 'Escape'}, 'back'], [{key: 'Home'}, 'home'],
    [{key: 'Backspace', metaKey: true}, null], [{key: 'a'}, null], [{key: 'Tab', isComposing: true}, null]];
  for (const [e, want] of cases) assert.equal(keyFor(e), want, JSON.stringify(e));
});

test('drag chip fragment', () => {
  const cases = [['1|Relat%C3%B3rio%20final.pdf', 'Relatório final.pdf', 0], ['5|a.txt', 'a.txt', 4], ['', '', 0], ['x|b', 'b', 0],
    ['0|b', 'b', 0], ['3|100%', '100%', 2], ['2|%E2%8', '\uFFFD%8', 1], ['2|%zz%', '%zz%', 1], ['2|a%7Cb', 'a|b', 1]];
  for (const [fragment, name, more] of cases) assert.deepEqual(parseChip(fragment), {name, more}, fragment);
  assert.equal(percentDecode('%'), '%');
});
