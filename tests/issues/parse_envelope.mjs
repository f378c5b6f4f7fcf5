// Reads a Sentry envelope from the file named by the first argument with the Sentry SDK's own
// parser and prints it as JSON: the envelope header and, for each item, its header and payload
// (binary payloads as base64 under "base64").
import { readFileSync } from 'node:fs';
import { parseEnvelope } from '@sentry/core';

const bytes = new Uint8Array(readFileSync(process.argv[2]));
const [header, items] = parseEnvelope(bytes);
const out = {
  header,
  items: items.map(([itemHeader, payload]) => [
    itemHeader,
    payload instanceof Uint8Array ? { base64: Buffer.from(payload).toString('base64') } : payload,
  ]),
};
process.stdout.write(JSON.stringify(out));
