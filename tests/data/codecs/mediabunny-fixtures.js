// Writes vp8.mp4, ipcm.mp4, fpcm.mp4, wvtt.mp4 and in24.mp4 with npm's mediabunny (fragmented), for
// the entries Debian's ffmpeg does not write: vp08 (from ffmpeg's VP8 frames in an IVF file), ipcm and
// fpcm (16-bit and float PCM), wvtt (WebVTT beside the VP8 video) and QuickTime's in24 (a .mov).
// Usage: node mediabunny-fixtures.js DIR (holding vp8.ivf, pcm.raw, pcm_f32.raw and pcm_s24.raw)
// Run by make-fixtures.sh.
'use strict';
const fs = require('fs');
require('./fixed-clock');
const mb = require('mediabunny');

function ivfFrames(path) {
  const d = fs.readFileSync(path);
  const headerLength = d.readUInt16LE(6);
  const frames = [];
  for (let p = headerLength; p + 12 <= d.length;) {
    const size = d.readUInt32LE(p);
    const pts = Number(d.readBigUInt64LE(p + 4));
    const data = d.subarray(p + 12, p + 12 + size);
    frames.push({ data, pts, key: (data[0] & 1) === 0 });
    p += 12 + size;
  }
  return frames;
}

async function write(path, build, Format = mb.Mp4OutputFormat) {
  const output = new mb.Output({ format: new Format({ fastStart: 'fragmented' }), target: new mb.BufferTarget() });
  const feed = await build(output);
  await output.start();
  await feed();
  await output.finalize();
  fs.writeFileSync(path, Buffer.from(output.target.buffer));
}

function videoTrack(output) {
  const video = new mb.EncodedVideoPacketSource('vp8');
  output.addVideoTrack(video, { frameRate: 10 });
  return async () => {
    let first = true;
    for (const f of ivfFrames(process.argv[2] + '/vp8.ivf')) {
      const packet = new mb.EncodedPacket(new Uint8Array(f.data), f.key ? 'key' : 'delta', f.pts / 10, 0.1);
      await video.add(packet, first ? { decoderConfig: { codec: 'vp8', codedWidth: 96, codedHeight: 64 } } : undefined);
      first = false;
    }
  };
}

// Packets of 100 ms of 8 kHz mono PCM.
function pcmTrack(output, codec, file, bytesPerSample) {
  const audio = new mb.EncodedAudioPacketSource(codec);
  output.addAudioTrack(audio);
  return async () => {
    const pcm = fs.readFileSync(process.argv[2] + '/' + file);
    const chunk = 800 * bytesPerSample;
    for (let i = 0, p = 0; p < pcm.length; i++, p += chunk) {
      const bytes = new Uint8Array(pcm.subarray(p, Math.min(p + chunk, pcm.length)));
      await audio.add(new mb.EncodedPacket(bytes, 'key', i * 0.1, bytes.length / bytesPerSample / 8000),
        i === 0 ? { decoderConfig: { codec, sampleRate: 8000, numberOfChannels: 1 } } : undefined);
    }
  };
}

async function main() {
  await write('vp8.mp4', async (o) => videoTrack(o));
  await write('ipcm.mp4', async (o) => pcmTrack(o, 'pcm-s16', 'pcm.raw', 2));
  await write('fpcm.mp4', async (o) => pcmTrack(o, 'pcm-f32', 'pcm_f32.raw', 4));
  await write('in24.mp4', async (o) => pcmTrack(o, 'pcm-s24', 'pcm_s24.raw', 3), mb.MovOutputFormat);
  await write('wvtt.mp4', async (o) => {
    const feedVideo = videoTrack(o);
    const subs = new mb.TextSubtitleSource('webvtt');
    o.addSubtitleTrack(subs);
    return async () => {
      await subs.add('WEBVTT\n\n00:00:00.000 --> 00:00:00.400\nHello\n\n00:00:00.500 --> 00:00:00.900\nWorld!\n');
      subs.close();
      await feedVideo();
    };
  });
}
main().catch((e) => { console.error(e); process.exit(1); });
