#!/usr/bin/env node
// Embeds the pages' build output in the shell as a C++ source:
//   node embed_assets.mjs --dist <dir> --out <file.cpp> [--function <name>] [--namespace <ns>]
// Each file becomes one Brotli stream (window 2^22) found by a perfect hash
// over its path; beside them go the SHA-256 source expressions of every
// script file and of each page's inline scripts and styles, which the asset
// server adds to the page's Content-Security-Policy.
// Only node's own modules are used, so the shell builds without npm packages.

import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { bytesLiteral, generatedHeader, stringViewLiteral } from './cpp_literals.mjs';

function die(message) {
  process.stderr.write(`embed_assets: ${message}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const args = { function: 'embedded_assets', namespace: 'quillory::config' };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i];
    const value = argv[i + 1];
    if (!name.startsWith('--') || value === undefined) die(`bad arguments: ${argv.join(' ')}`);
    args[name.slice(2)] = value;
  }
  if (!args.dist || !args.out) die('usage: embed_assets.mjs --dist <dir> --out <file.cpp> [--function <name>] [--namespace <ns>]');
  if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(args.function)) die(`not a C++ function name: ${args.function}`);
  if (!/^quillory::config(::[A-Za-z_][A-Za-z0-9_]*)*$/.test(args.namespace)) die(`not a namespace of quillory::config: ${args.namespace}`);
  return args;
}

function listFiles(root) {
  const out = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      const stat = fs.statSync(full);  // follows links, like the page build's own copy step
      if (stat.isDirectory()) walk(full);
      else if (stat.isFile()) out.push(full);
    }
  };
  walk(root);
  const keyOf = (full) => '/' + path.relative(root, full).split(path.sep).join('/');
  return out.map((full) => ({ full, key: keyOf(full) })).sort((a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0));
}

const TEXT = new Set(['.html', '.js', '.mjs', '.css', '.svg', '.json', '.txt', '.map']);

function compress(key, bytes) {
  const mode = TEXT.has(path.extname(key)) ? zlib.constants.BROTLI_MODE_TEXT : zlib.constants.BROTLI_MODE_GENERIC;
  const compressed = zlib.brotliCompressSync(bytes, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: zlib.constants.BROTLI_MAX_QUALITY,
      [zlib.constants.BROTLI_PARAM_LGWIN]: 22,
      [zlib.constants.BROTLI_PARAM_MODE]: mode,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
  if (!zlib.brotliDecompressSync(compressed).equals(bytes)) die(`brotli round trip failed for ${key}`);
  return compressed;
}

function sha256Source(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

// Browsers hash the element's text after the HTML parser has turned CR LF and
// lone CR into LF, so the same is done here.
function inlineHashes(html) {
  const scripts = [];
  const styles = [];
  const normal = (text) => Buffer.from(text.replace(/\r\n?/g, '\n'), 'utf8');
  const withoutComments = html.replace(/<!--[\s\S]*?-->/g, '');
  for (const m of withoutComments.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (/\bsrc\s*=/i.test(m[1]) || m[2].length === 0) continue;
    scripts.push(sha256Source(normal(m[2])));
  }
  for (const m of withoutComments.matchAll(/<style\b[^>]*>([\s\S]*?)<\/style\s*>/gi)) {
    if (m[1].length === 0) continue;
    styles.push(sha256Source(normal(m[1])));
  }
  return { scripts: [...new Set(scripts)], styles: [...new Set(styles)] };
}

// Must match seeded_fnv1a() and PerfectHashIndex::candidate() in
// perfect_hash.hpp byte for byte.
const BUCKET_SEED = 0x9e3779b9;

function seededFnv1a(seed, keyBytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < 4; i++) h = Math.imul(h ^ ((seed >>> (8 * i)) & 0xff), 0x01000193) >>> 0;
  for (const b of keyBytes) h = Math.imul(h ^ b, 0x01000193) >>> 0;
  return h;
}

// Hash and displace: buckets of about three keys, placed largest first, each
// with the first seed that sends its keys to free, distinct slots.
function place(keyBytes, bucketCount, slotCount) {
  const buckets = Array.from({ length: bucketCount }, () => []);
  keyBytes.forEach((bytes, i) => buckets[seededFnv1a(BUCKET_SEED, bytes) % bucketCount].push(i));
  const order = [...buckets.keys()].sort((a, b) => buckets[b].length - buckets[a].length);
  const displacements = new Array(bucketCount).fill(0);
  const slots = new Array(slotCount).fill(-1);
  for (const b of order) {
    if (buckets[b].length === 0) break;
    let placed = false;
    for (let seed = 0; seed < 1 << 20 && !placed; seed++) {
      const taken = [];
      placed = true;
      for (const key of buckets[b]) {
        const slot = seededFnv1a(seed, keyBytes[key]) % slotCount;
        if (slots[slot] >= 0 || taken.includes(slot)) {
          placed = false;
          break;
        }
        taken.push(slot);
      }
      if (placed) {
        displacements[b] = seed;
        taken.forEach((slot, i) => { slots[slot] = buckets[b][i]; });
      }
    }
    if (!placed) return null;
  }
  return { displacements, slots };
}

function perfectHash(keys) {
  const keyBytes = keys.map((k) => Buffer.from(k, 'utf8'));
  const bucketCount = Math.max(1, Math.floor((keys.length + 2) / 3));
  for (let slotCount = Math.max(1, keys.length + Math.floor(keys.length / 4)); slotCount <= 1 << 24; slotCount *= 2) {
    const hash = place(keyBytes, bucketCount, slotCount);
    if (hash) return hash;
  }
  die('no seeds separate the asset keys');
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const dist = path.resolve(args.dist);
  if (!fs.existsSync(dist) || !fs.statSync(dist).isDirectory()) {
    die(`the pages' build output ${dist} does not exist.\n` +
        `Build the pages first: (cd apps/desktop/web && npm ci && npm run build)`);
  }
  const files = listFiles(dist);
  if (files.length === 0) {
    die(`${dist} holds no files.\nBuild the pages first: (cd apps/desktop/web && npm ci && npm run build)`);
  }

  const assets = files.map(({ full, key }) => {
    const bytes = fs.readFileSync(full);
    const inline = key.endsWith('.html') ? inlineHashes(bytes.toString('utf8')) : { scripts: [], styles: [] };
    return { key, size: bytes.length, compressed: compress(key, bytes), inline,
             scriptHash: /\.m?js$/.test(key) ? sha256Source(bytes) : null };
  });
  const { displacements, slots } = perfectHash(assets.map((a) => a.key));

  const out = [generatedHeader('embed_assets.mjs')];
  const total = assets.reduce((n, a) => n + a.size, 0);
  const packed = assets.reduce((n, a) => n + a.compressed.length, 0);
  out.push(`// ${assets.length} files, ${total} bytes in ${packed} compressed bytes.\n`);
  out.push('#include <cstdint>\n#include <span>\n#include <string_view>\n\n#include "config/asset_table.hpp"\n');
  out.push(`namespace ${args.namespace} {\nnamespace {\n`);
  assets.forEach((a, i) => {
    out.push(`// ${a.key.replace(/[^\x20-\x7e]|\\/g, '?')}\nconstexpr unsigned char k_data_${i}[] =\n    ${bytesLiteral(a.compressed)};\n`);
    if (a.inline.scripts.length > 0) {
      out.push(`constexpr std::string_view k_inline_scripts_${i}[] = {${a.inline.scripts.map(stringViewLiteral).join(', ')}};\n`);
    }
    if (a.inline.styles.length > 0) {
      out.push(`constexpr std::string_view k_inline_styles_${i}[] = {${a.inline.styles.map(stringViewLiteral).join(', ')}};\n`);
    }
  });
  out.push('\nconstexpr EmbeddedAsset k_assets[] = {\n');
  assets.forEach((a, i) => {
    const scripts = a.inline.scripts.length > 0 ? `k_inline_scripts_${i}` : '{}';
    const styles = a.inline.styles.length > 0 ? `k_inline_styles_${i}` : '{}';
    out.push(`    {${stringViewLiteral(a.key)}, {k_data_${i}, ${a.compressed.length}}, ${scripts}, ${styles}},\n`);
  });
  out.push('};\n\n');
  out.push(`constexpr std::uint32_t k_displacements[] = {${displacements.map((d) => `${d}u`).join(', ')}};\n`);
  out.push(`constexpr std::int32_t k_slots[] = {${slots.join(', ')}};\n`);
  const scriptHashes = assets.filter((a) => a.scriptHash).map((a) => stringViewLiteral(a.scriptHash));
  if (scriptHashes.length > 0) {
    out.push(`constexpr std::string_view k_script_hashes[] = {\n    ${scriptHashes.join(',\n    ')},\n};\n`);
  }
  out.push('\n}  // namespace\n\n');
  out.push(`const AssetTable& ${args.function}() {\n`);
  out.push(`  static const AssetTable table(k_assets, PerfectHashIndex{k_displacements, k_slots}, ` +
           `${scriptHashes.length > 0 ? 'k_script_hashes' : 'std::span<const std::string_view>{}'});\n`);
  out.push(`  return table;\n}\n\n}  // namespace ${args.namespace}\n`);

  fs.mkdirSync(path.dirname(path.resolve(args.out)), { recursive: true });
  const tmp = `${args.out}.tmp`;
  fs.writeFileSync(tmp, out.join(''));
  fs.renameSync(tmp, args.out);  // a failed run never leaves half a source behind
}

main();
