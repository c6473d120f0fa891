// Loopback peers for the end-to-end checks: an HTTPS server answering for named hosts with a certificate
// of a test CA made at test time (quilm-headless trusts it through --trust-ca and sends the hosts to it
// through --route), and minisign keys and signatures made by the minisign program.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const run = (program, args) => execFileSync(program, args, { stdio: 'pipe', timeout: 30000 });

// A CA and a server certificate for `hosts` (and 127.0.0.1), as PEM files in a folder of their own.
function issueCertificate(hosts) {
  const dir = mkdtempSync(join(tmpdir(), 'quilm-e2e-tls-'));
  const file = (name) => join(dir, name);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('openssl', ['req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '1',
    '-subj', '/CN=QUILM e2e test CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run('openssl', ['req', ...ec, '-keyout', file('server.key'), '-out', file('server.csr'), '-subj', `/CN=${hosts[0]}`]);
  const names = [...hosts.map((h) => `DNS:${h}`), 'IP:127.0.0.1'].join(',');
  writeFileSync(file('server.ext'), `subjectAltName=${names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  run('openssl', ['x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '1', '-extfile', file('server.ext'), '-out', file('server.pem')]);
  return { dir, caFile: file('ca.pem'), key: readFileSync(file('server.key')), cert: readFileSync(file('server.pem')) };
}

// An HTTPS server for `hosts`: serve(host, path, body) sets an answer (200, or the status given);
// everything else is 404. `requests` keeps "host/path" of each request; `args` are the quilm-headless
// options that trust it and route the hosts to it.
export async function httpsPeer(hosts) {
  const tls = issueCertificate(hosts);
  const answers = new Map();
  const requests = [];
  const server = createServer({ key: tls.key, cert: tls.cert }, (request, response) => {
    request.resume();
    const host = (request.headers.host ?? '').replace(/:\d+$/, '');
    const key = `${host}${new URL(request.url, 'https://x').pathname}`;
    requests.push(key);
    const answer = answers.get(key);
    response.writeHead(answer?.status ?? 404, { 'Content-Type': answer?.type ?? 'application/octet-stream', Connection: 'close' });
    response.end(answer?.body ?? '');
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    requests,
    serve(host, path, body, { status = 200, type } = {}) {
      answers.set(`${host}${path}`, { body, status, type });
    },
    args: ['--trust-ca', tls.caFile, ...hosts.flatMap((h) => ['--route', `${h}=${port}`])],
    async close() {
      server.closeAllConnections?.();
      await new Promise((ok) => server.close(ok));
      rmSync(tls.dir, { recursive: true, force: true });
    },
  };
}

// A fresh minisign key pair without a password; sign(bytes) gives the .minisig text of those bytes.
export function minisignKey() {
  const dir = mkdtempSync(join(tmpdir(), 'quilm-e2e-minisign-'));
  const publicFile = join(dir, 'quilm.pub');
  const secretFile = join(dir, 'quilm.key');
  run('minisign', ['-G', '-W', '-f', '-p', publicFile, '-s', secretFile]);
  let n = 0;
  return {
    publicFile,
    sign(bytes) {
      const file = join(dir, `signed-${n++}`);
      writeFileSync(file, bytes);
      run('minisign', ['-S', '-W', '-s', secretFile, '-m', file, '-x', `${file}.minisig`, '-t', 'e2e']);
      return readFileSync(`${file}.minisig`, 'utf8');
    },
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
