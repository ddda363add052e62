// WebSocket helpers: opening a socket as a promise, and a socket's messages as an async iterator.
import { SocketRefusedError, StreamCutError } from './errors.js';

function socketClass(given) {
  const Impl = given || globalThis.WebSocket;
  if (!Impl) throw new TypeError('no WebSocket in this runtime: pass options.WebSocket');
  return Impl;
}

// Opens `url`. Resolves with the open socket; rejects with SocketRefusedError when it closes
// before opening (the browser shows neither status nor reason of a refused handshake), or with
// the signal's reason when cancelled first (the socket is then closed).
export function openSocket(url, { signal, WebSocket: given, protocols } = {}) {
  const Impl = socketClass(given);
  return new Promise((resolve, reject) => {
    if (signal && signal.aborted) {
      reject(signal.reason);
      return;
    }
    const socket = protocols && protocols.length ? new Impl(url, protocols) : new Impl(url);
    socket.binaryType = 'arraybuffer';
    const onAbort = () => {
      socket.close();
      reject(signal.reason);
    };
    const settle = () => {
      socket.removeEventListener('open', onOpen);
      socket.removeEventListener('close', onClose);
      if (signal) signal.removeEventListener('abort', onAbort);
    };
    const onOpen = () => {
      settle();
      resolve(socket);
    };
    const onClose = (event) => {
      settle();
      reject(new SocketRefusedError(`the WebSocket to ${redactToken(url)} closed before it opened (code ${event.code})`,
        { url: redactToken(url) }));
    };
    socket.addEventListener('open', onOpen);
    socket.addEventListener('close', onClose);
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
  });
}

// `url` with the value of its "token" parameter replaced, for error messages.
export function redactToken(url) {
  const parsed = new URL(url);
  if (parsed.searchParams.has('token')) parsed.searchParams.set('token', 'xxxxx');
  return parsed.href;
}

// The messages of an open socket, each passed through `decode`, as an async iterable; or, with
// `onMessage`, delivered to that callback instead. The iteration ends when close() is called or
// the signal fires; a close by the other side ends it with a StreamCutError (given to `onError`
// in callback mode).
export function socketMessages(socket, { decode = (data) => data, onMessage, onError, signal } = {}) {
  const queue = [];
  const waiters = [];
  let failure = null;
  let ended = false;

  const finish = (err) => {
    if (ended) return;
    ended = true;
    failure = err;
    if (err && onError) onError(err);
    while (waiters.length) {
      const waiter = waiters.shift();
      if (err) waiter.reject(err);
      else waiter.resolve({ value: undefined, done: true });
    }
  };
  const close = () => {
    if (signal) signal.removeEventListener('abort', onAbort);
    finish(null);
    socket.close(1000);
  };
  const onAbort = () => close();

  socket.addEventListener('message', (event) => {
    if (ended) return;
    let value;
    try {
      value = decode(event.data);
    } catch (err) {
      finish(err);
      socket.close(1000);
      return;
    }
    if (onMessage) onMessage(value);
    else if (waiters.length) waiters.shift().resolve({ value, done: false });
    else queue.push(value);
  });
  socket.addEventListener('close', (event) => {
    if (signal) signal.removeEventListener('abort', onAbort);
    finish(new StreamCutError(`the engine closed the WebSocket (code ${event.code}${event.reason ? `, ${event.reason}` : ''})`,
      { url: redactToken(socket.url) }));
  });
  if (signal) {
    if (signal.aborted) close();
    else signal.addEventListener('abort', onAbort, { once: true });
  }

  return {
    close,
    [Symbol.asyncIterator]() {
      return {
        next() {
          if (queue.length) return Promise.resolve({ value: queue.shift(), done: false });
          if (ended) return failure ? Promise.reject(failure) : Promise.resolve({ value: undefined, done: true });
          return new Promise((resolve, reject) => waiters.push({ resolve, reject }));
        },
        return() {
          close();
          return Promise.resolve({ value: undefined, done: true });
        },
      };
    },
  };
}
