// Writes stpp.mp4 with npm's mp4box (mp4box.js), which writes a moof per sample: an XML subtitle
// track (TTML, stpp) of two documents, for want of another writer of the entry. Run by make-fixtures.sh.
'use strict';
const fs = require('fs');
require('./fixed-clock');
const MP4Box = require('mp4box');

const file = MP4Box.createFile();
const track = file.addTrack({ type: 'stpp', timescale: 1000, hdlr: 'subt', name: 'ttml',
                              namespace: 'http://www.w3.org/ns/ttml', schema_location: '', auxiliary_mime_types: '' });
const documentOf = (text, begin) => new TextEncoder().encode(
  '<?xml version="1.0" encoding="UTF-8"?><tt xmlns="http://www.w3.org/ns/ttml"><body><div>' +
  `<p begin="${begin}" end="00:00:00.900">${text}</p></div></body></tt>`);
file.addSample(track, documentOf('Hello', '00:00:00.000'), { duration: 500, dts: 0, cts: 0, is_sync: true });
file.addSample(track, documentOf('World', '00:00:00.500'), { duration: 500, dts: 500, cts: 500, is_sync: true });
const stream = new MP4Box.DataStream();
stream.endianness = MP4Box.DataStream.BIG_ENDIAN;
file.write(stream);
fs.writeFileSync('stpp.mp4', Buffer.from(stream.buffer));
