#!/usr/bin/env node
// Decodes the application icon (a PNG) to straight RGBA and writes it as the
// C++ source of embedded_window_icon():
//   node embed_icon.mjs --png <icon.png> --out <file.cpp>
// Decoding at build time keeps a PNG decoder out of the shell's start-up.

import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { bytesLiteral, generatedHeader } from './cpp_literals.mjs';

function die(message) {
  process.stderr.write(`embed_icon: ${message}\n`);
  process.exit(1);
}

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// 8-bit RGB or RGBA, not interlaced: what the icon script writes.
function decodePng(file) {
  if (file.length < 8 || !file.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG file');
  let header = null;
  const idat = [];
  for (let at = 8; at + 12 <= file.length;) {
    const length = file.readUInt32BE(at);
    const type = file.toString('latin1', at + 4, at + 8);
    if (at + 12 + length > file.length) throw new Error(`truncated ${type} chunk`);
    const data = file.subarray(at + 8, at + 8 + length);
    if (zlib.crc32 && zlib.crc32(file.subarray(at + 4, at + 8 + length)) !== file.readUInt32BE(at + 8 + length)) {
      throw new Error(`bad CRC in ${type} chunk`);
    }
    if (type === 'IHDR') {
      header = {
        width: data.readUInt32BE(0), height: data.readUInt32BE(4), depth: data[8], colour: data[9],
        interlace: data[12],
      };
    } else if (type === 'IDAT') {
      idat.push(data);
    } else if (type === 'IEND') {
      break;
    }
    at += 12 + length;
  }
  if (!header) throw new Error('no IHDR chunk');
  const { width, height, depth, colour, interlace } = header;
  if (depth !== 8 || (colour !== 6 && colour !== 2) || interlace !== 0) {
    throw new Error(`unsupported PNG form (depth ${depth}, colour type ${colour}, interlace ${interlace})`);
  }
  const channels = colour === 6 ? 4 : 3;
  const stride = width * channels;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  if (raw.length !== height * (stride + 1)) throw new Error('pixel data does not match the image size');

  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let value;
      switch (filter) {
        case 0: value = line[x]; break;
        case 1: value = line[x] + a; break;
        case 2: value = line[x] + b; break;
        case 3: value = line[x] + ((a + b) >> 1); break;
        case 4: value = line[x] + paeth(a, b, c); break;
        default: throw new Error(`unknown filter ${filter} on row ${y}`);
      }
      pixels[y * stride + x] = value & 0xff;
    }
  }
  if (channels === 4) return { width, height, rgba: pixels };
  const rgba = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    pixels.copy(rgba, i * 4, i * 3, i * 3 + 3);
    rgba[i * 4 + 3] = 255;
  }
  return { width, height, rgba };
}

function main() {
  const argv = process.argv.slice(2);
  const args = {};
  for (let i = 0; i + 1 < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!args.png || !args.out) die('usage: embed_icon.mjs --png <icon.png> --out <file.cpp>');
  let icon;
  try {
    icon = decodePng(fs.readFileSync(args.png));
  } catch (err) {
    die(`${args.png}: ${err.message}`);
  }
  const source = [
    generatedHeader('embed_icon.mjs'),
    '#include <cstdint>\n#include <span>\n\n#include "config/window_icon.hpp"\n\n',
    'namespace quillory::config {\nnamespace {\n',
    `constexpr unsigned char k_rgba[] =\n    ${bytesLiteral(icon.rgba)};\n`,
    '}  // namespace\n\n',
    'WindowIcon embedded_window_icon() {\n',
    `  return WindowIcon{${icon.width}, ${icon.height}, std::span<const std::uint8_t>(k_rgba, ${icon.rgba.length})};\n`,
    '}\n\n}  // namespace quillory::config\n',
  ].join('');
  fs.mkdirSync(path.dirname(path.resolve(args.out)), { recursive: true });
  fs.writeFileSync(`${args.out}.tmp`, source);
  fs.renameSync(`${args.out}.tmp`, args.out);
}

main();
