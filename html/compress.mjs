// Writes a gzip (.gz) and a Brotli (.br) copy beside every compressible file of the
// built front end (dist/spa), so the program can send the smaller form to a browser that
// accepts it without compressing anything at run time. A copy newer than its file is
// kept. Usage: node compress.mjs DIR
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';
import { readdirSync, readFileSync, statSync, writeFileSync, renameSync } from 'node:fs';
import { join } from 'node:path';

const root = process.argv[2];
if (!root) throw new Error('usage: node compress.mjs DIR');

// Text formats; images and woff2 fonts are compressed already.
const compressible = /\.(html|js|mjs|css|svg|json|map|txt|ttf|ico|wasm)$/;
// Below this the headers of an encoded answer cost more than they save.
const minSize = 1024;

function* files(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) yield* files(path);
    else if (entry.isFile()) yield path;
  }
}

function writeIfStale(path, target, encode) {
  try {
    if (statSync(target).mtimeMs >= statSync(path).mtimeMs) return;
  } catch {
    // no copy yet
  }
  const tmp = `${target}.tmp.${process.pid}`;
  writeFileSync(tmp, encode(readFileSync(path)));
  renameSync(tmp, target);
}

for (const path of files(root)) {
  if (!compressible.test(path) || statSync(path).size < minSize) continue;
  writeIfStale(path, `${path}.gz`, (data) => gzipSync(data, { level: 9 }));
  writeIfStale(path, `${path}.br`, (data) =>
    brotliCompressSync(data, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      },
    }),
  );
}
