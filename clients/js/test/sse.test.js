import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EventStreamParser, decodeEventStream, parseEventStream } from '../src/sse.js';

const ev = (data, extra = {}) => ({ id: '', event: 'message', data, ...extra });

// [name, stream text, events]
const cases = [
  ['LF lines', 'data: a\n\ndata: b\n\n', [ev('a'), ev('b')]],
  ['CR lines', 'data: a\r\rdata: b\r\r', [ev('a'), ev('b')]],
  ['CRLF lines', 'data: a\r\n\r\ndata: b\r\n\r\n', [ev('a'), ev('b')]],
  ['mixed line ends', 'data: a\r\ndata: b\rdata: c\n\r\n', [ev('a\nb\nc')]],
  ['multi-line data joined with LF', 'data: one\ndata: two\ndata:\n\n', [ev('one\ntwo\n')]],
  ['leading byte order mark dropped', '\ufeffdata: x\n\n', [ev('x')]],
  ['only the first byte order mark', '\ufeffdata: \ufeffx\n\n', [ev('\ufeffx')]],
  ['comments ignored', ': keep-alive\ndata: x\n: more\n\n', [ev('x')]],
  ['only one blank after the colon', 'data:  two blanks\ndata:none\n\n', [ev(' two blanks\nnone')]],
  ['field without colon has an empty value', 'data\n\n', [ev('')]],
  ['no data: nothing dispatched', 'event: ping\nid: 7\n\ndata: after\n\n', [ev('after', { id: '7' })]],
  ['event type applies to one event', 'event: tick\ndata: 1\n\ndata: 2\n\n', [ev('1', { event: 'tick' }), ev('2')]],
  ['empty event type is message', 'event:\ndata: x\n\n', [ev('x')]],
  ['id persists', 'id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n', [ev('a', { id: '1' }), ev('b', { id: '1' }), ev('c')]],
  ['id holding NUL ignored', 'id: 5\ndata: a\n\nid: x\0y\ndata: b\n\n', [ev('a', { id: '5' }), ev('b', { id: '5' })]],
  ['retry of digits kept', 'retry: 2500\ndata: a\n\nretry: 1e3\ndata: b\n\n',
    [ev('a', { retry: 2500 }), ev('b', { retry: 2500 })]],
  ['retry not digits ignored', 'retry: -1\nretry: 12 \ndata: a\n\n', [ev('a')]],
  ['unknown fields ignored', 'foo: bar\nDATA: no\ndata: yes\n\n', [ev('yes')]],
  ['colon in value kept', 'data: a: b:c\n\n', [ev('a: b:c')]],
  ['unfinished event dropped at the end', 'data: a\n\ndata: b\n', [ev('a')]],
  ['unfinished line dropped at the end', 'data: a\n\ndata: b', [ev('a')]],
  ['non-ASCII text', 'data: h\u00e9llo \u2603 \ud83d\ude00\n\n', [ev('h\u00e9llo \u2603 \ud83d\ude00')]],
];

test('event-stream parsing, whole text', async (t) => {
  for (const [name, text, expected] of cases) {
    await t.test(name, () => assert.deepEqual(parseEventStream(text), expected));
  }
});

// The same stream cut into two pieces at every place, and fed one character at a time, gives the
// same events: CRLF split between pieces, a BOM alone in the first piece, and so on.
test('event-stream parsing, any cut of the text', async (t) => {
  for (const [name, text, expected] of cases) {
    await t.test(name, () => {
      for (let cut = 0; cut <= text.length; cut += 1) {
        const parser = new EventStreamParser();
        const got = [...parser.push(text.slice(0, cut)), ...parser.push(text.slice(cut)), ...parser.end()];
        assert.deepEqual(got, expected, `cut at ${cut}`);
      }
      const parser = new EventStreamParser();
      const got = [];
      for (const c of text) got.push(...parser.push(c));
      assert.deepEqual(got, expected, 'one character at a time');
    });
  }
});

test('a CR at the end of a piece pairs with an LF that starts the next one only', () => {
  const parser = new EventStreamParser();
  assert.deepEqual(parser.push('data: a\r'), []);
  assert.deepEqual(parser.push('\n'), []); // the LF of the CRLF, not an empty line
  assert.deepEqual(parser.push('\r'), [ev('a')]);
  assert.deepEqual(parser.push('\n'), []); // again the pair of the CR
  assert.deepEqual(parser.push('data: b\n\n'), [ev('b')]);
});

async function* pieces(bytes, cuts) {
  let at = 0;
  for (const cut of [...cuts, bytes.length]) {
    yield bytes.subarray(at, cut);
    at = cut;
  }
}

test('bytes decoded as UTF-8 across piece borders, BOM bytes dropped', async () => {
  const bytes = new TextEncoder().encode('\ufeffdata: \u20ac\ud83d\ude00\r\n\r\ndata: 2\n\n');
  // Cuts inside the BOM, inside the three-byte euro sign, inside the four-byte emoji and
  // between CR and LF.
  for (const cuts of [[1, 2], [9], [10, 12], [13, 15], [16], [17]]) {
    const got = [];
    for await (const event of decodeEventStream(pieces(bytes, cuts))) got.push(event);
    assert.deepEqual(got, [ev('\u20ac\ud83d\ude00'), ev('2')], `cuts ${cuts}`);
  }
});
