// The event-stream format, read incrementally: text goes in as it arrives, in pieces cut
// anywhere, and whole events come out. The rules: lines end at CR, LF or CRLF (a CRLF may be cut
// between two pieces); a leading byte order mark is dropped; a line starting with ':' is a
// comment; "field: value" loses one blank after the colon, a line without a colon is a field with
// an empty value; "data" lines are joined with LF; "id" holding U+0000 is ignored and otherwise
// persists to later events; "retry" counts only when it is all ASCII digits; an empty line
// dispatches the event, unless no data was given; unknown fields are ignored; an event left
// unfinished when the stream ends is dropped.

export class EventStreamParser {
  // `lastEventId`: the id that events carry until the stream sets one (a reconnected stream
  // goes on from the last id of the one before).
  constructor({ lastEventId = '' } = {}) {
    this.pending = '';        // text of an unfinished line
    this.skipLF = false;      // the last piece ended in CR: a leading LF of the next is its pair
    this.started = false;     // the byte order mark is looked for only at the very start
    this.data = null;         // data lines of the event being read (null: none yet)
    this.eventType = '';
    this.lastEventId = lastEventId;
    this.retry = undefined;
  }

  // Feeds the next piece of text; returns the events it completed, in order.
  push(text) {
    let chunk = String(text);
    if (!this.started && chunk.length > 0) {
      this.started = true;
      if (chunk.charCodeAt(0) === 0xfeff) chunk = chunk.slice(1);
    }
    if (this.skipLF && chunk.length > 0) {
      this.skipLF = false;
      if (chunk[0] === '\n') chunk = chunk.slice(1);
    }
    const events = [];
    let start = 0;
    const all = this.pending + chunk;
    const offset = this.pending.length;
    this.pending = '';
    for (let i = offset; i < all.length; i += 1) {
      const c = all[i];
      if (c !== '\n' && c !== '\r') continue;
      this.line(all.slice(start, i), events);
      if (c === '\r') {
        if (i + 1 < all.length) {
          if (all[i + 1] === '\n') i += 1;
        } else {
          this.skipLF = true;
        }
      }
      start = i + 1;
    }
    this.pending = all.slice(start);
    return events;
  }

  // The stream has ended: an unfinished event is dropped, as the format requires.
  end() {
    this.pending = '';
    this.data = null;
    this.eventType = '';
    return [];
  }

  line(line, events) {
    if (line === '') {
      this.dispatch(events);
      return;
    }
    if (line[0] === ':') return;
    const colon = line.indexOf(':');
    let field = line;
    let value = '';
    if (colon >= 0) {
      field = line.slice(0, colon);
      value = line.slice(colon + 1);
      if (value[0] === ' ') value = value.slice(1);
    }
    switch (field) {
      case 'event':
        this.eventType = value;
        break;
      case 'data':
        this.data = this.data === null ? value : `${this.data}\n${value}`;
        break;
      case 'id':
        if (!value.includes('\0')) this.lastEventId = value;
        break;
      case 'retry':
        if (/^[0-9]+$/.test(value)) this.retry = Number(value);
        break;
      default:
        break;
    }
  }

  dispatch(events) {
    const { data, eventType } = this;
    this.data = null;
    this.eventType = '';
    if (data === null) return;
    const event = { id: this.lastEventId, event: eventType || 'message', data };
    if (this.retry !== undefined) event.retry = this.retry;
    events.push(event);
  }
}

// All events of a whole event-stream text (for tests and for bodies read at once).
export function parseEventStream(text) {
  const parser = new EventStreamParser();
  return [...parser.push(text), ...parser.end()];
}

// The events of a stream of bytes (an async iterable of Uint8Array), decoded as UTF-8 as they
// arrive. Ending the iteration early ends the byte stream too. `lastEventId` as for the parser.
export async function* decodeEventStream(chunks, { lastEventId = '' } = {}) {
  const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
  const parser = new EventStreamParser({ lastEventId });
  for await (const chunk of chunks) {
    yield* parser.push(decoder.decode(chunk, { stream: true }));
  }
  yield* parser.push(decoder.decode());
  parser.end();
}
