// The request record's "settings" block, made safe. The engine reads a missing block as "follow
// redirects, verify certificates", but a block that is present and leaves out a boolean as
// false: {"timeoutMs": 5000} alone turns certificate checks and redirects off. The client
// therefore writes both booleans into every block the caller gives without them, so that only
// an explicit false turns either off.

// The settings that a block left out would otherwise turn off.
export const SAFE_SETTINGS = Object.freeze({ verifySsl: true, followRedirects: true });

// True when `block` sets `name` to something other than null. The engine also reads a member
// under another letter case ("VerifySSL"), so such a spelling counts as given.
function givesMember(block, name) {
  const lower = name.toLowerCase();
  return Object.keys(block).some((key) => key.toLowerCase() === lower
    && block[key] !== undefined && block[key] !== null);
}

// A copy of `request` whose "settings" block (when it has one) holds verifySsl and
// followRedirects, true unless the caller set them. A request without a block, or with null,
// is returned as it is: the engine's defaults are the safe ones then.
export function withSafeSettings(request) {
  if (!request || typeof request !== 'object') return request;
  const { settings } = request;
  if (settings === undefined || settings === null) return request;
  if (typeof settings !== 'object' || Array.isArray(settings)) return request;  // the engine refuses it
  const filled = { ...settings };
  for (const [name, value] of Object.entries(SAFE_SETTINGS)) {
    if (!givesMember(filled, name)) filled[name] = value;
  }
  return { ...request, settings: filled };
}
