// Reads url_inputs.json and prints what the WHATWG URL parser of Node makes of each input, as the
// expectations file url_cases.json holds them. Run: node url_oracle.mjs > url_cases.json
// (`--check` compares with the checked-in url_cases.json instead and exits 1 on a difference.)
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const { inputs } = JSON.parse(readFileSync(join(here, 'url_inputs.json'), 'utf8'));

function read(input) {
  let url;
  try {
    url = new URL(input);
  } catch {
    return null;
  }
  return {
    href: url.href,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
    origin: url.origin,
  };
}

const cases = inputs.map((input) => ({ input, node: read(input) }));
const text = JSON.stringify({ node: process.version, cases }, null, 1) + '\n';
if (process.argv.includes('--check')) {
  const stored = JSON.parse(readFileSync(join(here, 'url_cases.json'), 'utf8'));
  const fresh = JSON.parse(text);
  let differences = 0;
  if (stored.cases.length !== fresh.cases.length) differences++;
  fresh.cases.forEach((c, i) => {
    if (JSON.stringify(c) !== JSON.stringify(stored.cases[i])) {
      differences++;
      console.log('differs:', JSON.stringify(c.input));
    }
  });
  console.log(`url oracle: ${fresh.cases.length} inputs, ${differences} differences from url_cases.json`);
  process.exit(differences ? 1 : 0);
}
process.stdout.write(text);
