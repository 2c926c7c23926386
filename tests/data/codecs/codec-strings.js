// Writes NAME.codecs.tsv for each NAME.mp4 given: per track, the codec string mp4box.js gives, and
// for a protected entry its original format, the scheme type and the codec string mp4box.js gives
// the original entry. With --packets NAME.mp4 it prints the file's samples instead, in the form of
// ffprobe -show_packets -of json, for make-reference.py. Run by make-fixtures.sh with NODE_PATH
// pointing at a private mp4box install.
'use strict';
const fs = require('fs');
const MP4Box = require('mp4box');

function entryOf(file, trackId) {
  const trak = file.moov.traks.find((t) => t.tkhd.track_id === trackId);
  return trak.mdia.minf.stbl.stsd.entries[0];
}

// The codec string of the entry as if it were not protected: its own class's, over the same boxes.
function originalCodec(entry, format) {
  const cls = MP4Box.BoxParser.sampleEntry[format];
  if (!cls) return format;
  const saved = entry.type;
  entry.type = format;
  try {
    // getCodec starts from the entry's own code, whatever the class: put the original one back.
    return cls.prototype.getCodec.call(entry).replace(/^[^.]*/, format);
  } finally {
    entry.type = saved;
  }
}

function open(path) {
  const data = fs.readFileSync(path);
  const buffer = data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
  buffer.fileStart = 0;
  const file = MP4Box.createFile();
  let info = null;
  file.onReady = (i) => { info = i; };
  file.appendBuffer(buffer);
  file.flush();
  if (!info) throw new Error(`mp4box.js could not read ${path}`);
  return { file, info };
}

function printPackets(path) {
  const { file, info } = open(path);
  const packets = [];
  info.tracks.forEach((track, index) => {
    for (const s of file.getTrackById(track.id).samples) {
      packets.push({ stream_index: index, pts: s.cts, dts: s.dts, duration: s.duration, size: String(s.size),
                     pos: String(s.offset), flags: s.is_sync ? 'K__' : '___' });
    }
  });
  packets.sort((a, b) => Number(a.pos) - Number(b.pos));
  console.log(JSON.stringify({ packets }, null, 2));
}

if (process.argv[2] === '--packets') {
  printPackets(process.argv[3]);
  process.exit(0);
}

for (const path of process.argv.slice(2)) {
  const { file, info } = open(path);
  const lines = ['track_id\tcodec\toriginal_format\tscheme\toriginal_codec'];
  for (const track of info.tracks) {
    const entry = entryOf(file, track.id);
    const sinf = entry.sinf || (entry.sinfs && entry.sinfs[0]);
    const format = sinf && sinf.frma ? sinf.frma.data_format : '-';
    const scheme = sinf && sinf.schm ? sinf.schm.scheme_type : '-';
    const original = sinf && sinf.frma ? originalCodec(entry, format) : '-';
    lines.push([track.id, track.codec, format, scheme, original].join('\t'));
  }
  fs.writeFileSync(path.replace(/\.mp4$/, '.codecs.tsv'), lines.join('\n') + '\n');
}
