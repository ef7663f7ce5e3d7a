// The OpenID provider that the identity tests sign in through: the
// oidc-provider package on a free loopback port, over HTTPS with the
// certificate the test made.
//
//   node openid_provider.mjs CERT KEY CA CLIENTS_JSON
//
// CLIENTS_JSON is the list of client registrations (client_id,
// client_secret, redirect_uris, token_endpoint_auth_method). Once it listens
// it prints "Listening on https://127.0.0.1:PORT". Then it answers each JSON
// command on a line of its standard input with one JSON line on its
// standard output ({"error": TEXT} when the command fails):
//   {"op":"authorize","url":URL,"account":NAME}
//       follows the authorization address as a browser would: signs NAME in,
//       grants what the client asked for, and stops at the redirect back to
//       the client -> {"location": URL}. The account "refuse" is refused
//       with access_denied and a description that holds markup.
//   {"op":"sign","claims":{...},"header":{...},"key":"rsa"|"ec"|"none"|"hs:SECRET"}
//       a compact JWS of the claims, signed with the provider's current key
//       (or unsigned, or with HMAC), header fields added -> {"token": JWS}
//   {"op":"rotate"}  new signing keys; tokens are signed with them from now
//       on and the old ones leave the key set -> {"kid": KID}
//   {"op":"alter","how":"signature"|"audience"|"expired"}
//       the ID token of the next token response is changed after signing
//       (a byte of its claims), or re-signed with another audience or an
//       expiry in the past -> {}
// It ends when its standard input closes.
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { createInterface } from 'node:readline';
import * as jose from 'jose';
import Provider from 'oidc-provider';

// oidc-provider writes its notices with console.info: keep standard output
// for the answers.
console.info = console.error;
console.log = console.error;

const [certFile, keyFile, caFile, clientsJson] = process.argv.slice(2);
const ca = readFileSync(caFile);
const clients = JSON.parse(clientsJson);

const accounts = {
  alice: { email: 'alice@example.test', email_verified: true, name: 'Alice Liddell', preferred_username: 'alice' },
  bob: { email: 'bob@example.test', email_verified: false, name: 'Bob Brown', preferred_username: 'bob' },
};

let keyNumber = 0;
let keys;  // { rsa: { kid, privateKey, jwk }, ec: ... }
async function makeKeys() {
  keyNumber += 1;
  const make = async (alg, kid) => {
    const { privateKey } = await jose.generateKeyPair(alg, { extractable: true });
    const jwk = { ...(await jose.exportJWK(privateKey)), kid, alg, use: 'sig' };
    return { kid, alg, privateKey, jwk };
  };
  keys = { rsa: await make('RS256', `rsa-${keyNumber}`), ec: await make('ES256', `ec-${keyNumber}`) };
}

let alterNext = null;
let provider;
let handle;  // provider.callback() of the current provider
function makeProvider(issuer) {
  const p = new Provider(issuer, {
    clients,
    jwks: { keys: [keys.rsa.jwk, keys.ec.jwk] },
    cookies: { keys: [randomBytes(32).toString('hex')] },
    claims: { openid: ['sub'], email: ['email', 'email_verified'], profile: ['name', 'preferred_username'] },
    features: { devInteractions: { enabled: false } },
    ttl: { AccessToken: 600, AuthorizationCode: 60, Grant: 3600, IdToken: 600, Interaction: 600, Session: 3600 },
    findAccount: (ctx, id) => (accounts[id] ? { accountId: id, claims: () => ({ sub: id, ...accounts[id] }) } : undefined),
  });
  p.use(async (ctx, next) => {
    await next();
    if (ctx.path === '/token' && alterNext && ctx.body?.id_token) {
      const how = alterNext;
      alterNext = null;
      ctx.body = { ...ctx.body, id_token: await alter(ctx.body.id_token, how) };
    }
  });
  return p;
}

async function alter(token, how) {
  const [header, payload, signature] = token.split('.');
  const claims = JSON.parse(Buffer.from(payload, 'base64url').toString());
  if (how === 'signature') {
    claims.sub = `${claims.sub}x`;
    return [header, Buffer.from(JSON.stringify(claims)).toString('base64url'), signature].join('.');
  }
  const now = Math.floor(Date.now() / 1000);
  if (how === 'audience') claims.aud = 'another-application';
  if (how === 'expired') Object.assign(claims, { iat: now - 7200, exp: now - 3600 });
  return sign(claims, {}, 'rsa');
}

async function sign(claims, header, key) {
  if (key === 'none') return new jose.UnsecuredJWT(claims).encode();
  if (key?.startsWith('hs:')) {
    return new jose.SignJWT(claims).setProtectedHeader({ alg: 'HS256', ...header })
      .sign(new TextEncoder().encode(key.slice(3)));
  }
  const k = keys[key === 'ec' ? 'ec' : 'rsa'];
  return new jose.SignJWT(claims).setProtectedHeader({ alg: k.alg, kid: k.kid, ...header }).sign(k.privateKey);
}

// The provider's own interaction pages, answered at once: the login of the
// account named in the address, then consent to what the client asked for.
async function interaction(req, res) {
  const details = await provider.interactionDetails(req, res);
  const account = new URL(req.url, provider.issuer).searchParams.get('account');
  if (details.prompt.name === 'login') {
    const result = account === 'refuse'
      ? { error: 'access_denied', error_description: 'The <b>account</b> may not sign in here' }
      : { login: { accountId: account } };
    await provider.interactionFinished(req, res, result, { mergeWithLastSubmission: false });
    return;
  }
  const grant = details.grantId
    ? await provider.Grant.find(details.grantId)
    : new provider.Grant({ accountId: details.session.accountId, clientId: details.params.client_id });
  const missing = details.prompt.details;
  if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
  if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
  const grantId = await grant.save();
  await provider.interactionFinished(req, res, { consent: details.grantId ? {} : { grantId } },
    { mergeWithLastSubmission: true });
}

// One request as a browser makes it, with its cookies; redirects are not
// followed.
function request(url, cookies) {
  return new Promise((resolve, reject) => {
    const header = [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    const req = https.request(url, { ca, headers: header ? { cookie: header } : {} }, (res) => {
      for (const line of res.headers['set-cookie'] ?? []) {
        const [pair] = line.split(';');
        const at = pair.indexOf('=');
        cookies.set(pair.slice(0, at).trim(), pair.slice(at + 1).trim());
      }
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, location: res.headers.location, body }));
    });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error('request timed out')));
    req.end();
  });
}

async function authorize(url, account) {
  const cookies = new Map();
  let at = new URL(url);
  for (let hop = 0; hop < 12; hop += 1) {
    if (at.pathname.startsWith('/interaction/')) at.searchParams.set('account', account);
    const answer = await request(at, cookies);
    if (!answer.location) throw new Error(`HTTP ${answer.status} at ${at.pathname}: ${answer.body.slice(0, 300)}`);
    const next = new URL(answer.location, at);
    if (next.origin !== at.origin) return { location: next.href };
    at = next;
  }
  throw new Error('too many redirects');
}

async function run(command) {
  switch (command.op) {
    case 'authorize': return authorize(command.url, command.account);
    case 'sign': return { token: await sign(command.claims, command.header ?? {}, command.key) };
    case 'rotate': {
      await makeKeys();
      provider = makeProvider(provider.issuer);
      handle = provider.callback();
      return { kid: keys.rsa.kid };
    }
    case 'alter': alterNext = command.how; return {};
    default: throw new Error(`unknown op ${command.op}`);
  }
}

await makeKeys();
const server = https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, (req, res) => {
  if (req.url.startsWith('/interaction/')) {
    interaction(req, res).catch((e) => {
      res.statusCode = 500;
      res.end(String(e));
    });
  } else {
    handle(req, res);
  }
});
server.listen(0, '127.0.0.1', () => {
  const issuer = `https://127.0.0.1:${server.address().port}`;
  provider = makeProvider(issuer);
  handle = provider.callback();
  process.stdout.write(`Listening on ${issuer}\n`);
});

const lines = createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on('line', (line) => {
  queue = queue.then(async () => {
    let answer;
    try {
      answer = await run(JSON.parse(line));
    } catch (e) {
      answer = { error: String(e?.message ?? e) };
    }
    process.stdout.write(`${JSON.stringify(answer)}\n`);
  });
});
lines.on('close', () => {
  queue.then(() => {
    server.close();
    process.exit(0);
  });
});
