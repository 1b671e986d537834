// Computes reference descriptors with the face-embedding package's own JavaScript, for the
// loader's test fixture (recognition/tests/data/embedding_reference.txt). Run once by hand:
//
//   node scripts/embedding-reference.mjs PACKAGE_DIR CHIP_DIR \
//     > recognition/tests/data/embedding_reference.txt
//
// PACKAGE_DIR is the unpacked @vladmandic/face-api 1.7.15 (npm pack, then tar -xzf); CHIP_DIR
// holds the raw 150 x 150 RGB chips that the DISABLED_WriteReferenceChips test writes. The
// package's browser bundle carries TensorFlow.js with its plain CPU backend; it is loaded as in
// a browser (a stand-in window), since its Node entry needs a native TensorFlow library.
import fs from 'fs';
import path from 'path';

const [packageDir, chipDir] = process.argv.slice(2);
globalThis.window = globalThis;
globalThis.document = { createElement: () => ({}) };
const faceapi = await import(path.resolve(packageDir, 'dist/face-api.esm.js'));
const tf = faceapi.tf;
await tf.setBackend('cpu');
await tf.ready();

const modelDir = path.resolve(packageDir, 'model');
const manifestFile = path.join(modelDir, 'face_recognition_model-weights_manifest.json');
const manifest = JSON.parse(fs.readFileSync(manifestFile));
const shard = fs.readFileSync(path.join(modelDir, 'face_recognition_model.bin'));
const buffer = shard.buffer.slice(shard.byteOffset, shard.byteOffset + shard.byteLength);
faceapi.nets.faceRecognitionNet.loadFromWeightMap(tf.io.decodeWeights(buffer, manifest[0].weights));

for (const file of fs.readdirSync(chipDir).filter((f) => f.endsWith('.rgb')).sort()) {
  const pixels = new Uint8Array(fs.readFileSync(path.join(chipDir, file)));
  const chip = tf.tensor3d(pixels, [150, 150, 3], 'int32');
  const descriptor = await faceapi.nets.faceRecognitionNet.computeFaceDescriptor(chip);
  chip.dispose();
  const values = Array.from(descriptor, (v) => v.toPrecision(9));
  console.log([path.basename(file, '.rgb'), ...values].join(' '));
}
