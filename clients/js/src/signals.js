// AbortSignal helpers: a time bound, and one signal that fires when any of several fires. The
// built-ins (AbortSignal.timeout, AbortSignal.any) are used where the runtime has them.

export function timeoutSignal(ms) {
  if (typeof AbortSignal.timeout === 'function') return AbortSignal.timeout(ms);
  const controller = new AbortController();
  setTimeout(() => controller.abort(new DOMException('the time bound passed', 'TimeoutError')), ms);
  return controller.signal;
}

// One signal for every given signal (undefined entries are skipped).
export function anySignal(signals) {
  const present = signals.filter(Boolean);
  if (present.length === 1) return present[0];
  if (typeof AbortSignal.any === 'function') return AbortSignal.any(present);
  const controller = new AbortController();
  for (const signal of present) {
    if (signal.aborted) {
      controller.abort(signal.reason);
      break;
    }
    signal.addEventListener('abort', () => controller.abort(signal.reason), { once: true });
  }
  return controller.signal;
}

// Rejects with the signal's reason when it has fired.
export function throwIfAborted(signal) {
  if (signal && signal.aborted) throw signal.reason;
}
