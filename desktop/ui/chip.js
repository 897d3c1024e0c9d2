// Reading the incoming-drag chip's address fragment: "{count}|{first name percent-encoded}".

// Decodes percent escapes byte by byte as UTF-8; a malformed escape ("%", "%4", "%zz") or bytes that
// are not UTF-8 never throw: the escape stays as written and bad bytes become U+FFFD.
export function percentDecode(text) {
  const s = String(text ?? '');
  const bytes = [];
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if (c === '%' && /^[0-9a-fA-F]{2}$/.test(s.slice(i + 1, i + 3))) {
      bytes.push(parseInt(s.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      for (const b of new TextEncoder().encode(c === '%' ? '%' : s.codePointAt(i) > 0xffff ? String.fromCodePoint(s.codePointAt(i)) : c)) bytes.push(b);
      if (s.codePointAt(i) > 0xffff) i++;
    }
  }
  return new TextDecoder('utf-8', {fatal: false}).decode(new Uint8Array(bytes));
}

export function parseChip(fragment) {
  const f = String(fragment ?? '').replace(/^#/, '');
  const bar = f.indexOf('|');
  const countText = bar < 0 ? f : f.slice(0, bar);
  const name = bar < 0 ? '' : percentDecode(f.slice(bar + 1));
  let n = Number(countText);
  if (!Number.isFinite(n) || n === 0 || countText.trim() === '') n = 1;
  return {name, more: n > 1 ? Math.floor(n) - 1 : 0};
}
