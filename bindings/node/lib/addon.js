'use strict';
// Finds the compiled addon: PELL_NODE_ADDON names it, else the package's prebuild for this
// platform (prebuilds/PLATFORM-ARCH/, with the module and the libraries it runs on beside it),
// else the project's build trees in the order its scripts make them. The module's library is
// loaded from the addon's directory.
const fs = require('node:fs');
const path = require('node:path');
const { startWithFrameHandler } = require('./frames');

const ADDON_FILE = 'pell_recording.node';
const root = path.resolve(__dirname, '..', '..', '..');

function candidates() {
  if (process.env.PELL_NODE_ADDON) return [path.resolve(process.env.PELL_NODE_ADDON)];
  return [
    path.join(__dirname, '..', 'prebuilds', `${process.platform}-${process.arch}`, ADDON_FILE),
    path.join(__dirname, '..', 'build', ADDON_FILE),
    path.join(root, 'build', 'release', 'lib', ADDON_FILE),
    path.join(root, 'build', 'lib', ADDON_FILE),
  ];
}

function load() {
  const tried = candidates();
  const found = tried.find((file) => fs.existsSync(file));
  if (!found) {
    const err = new Error(`pell-recording: the native addon is not built (looked for ${tried.join(', ')}); ` +
      'reinstall the package (npm install --build-from-source builds it), build the project (see the README) ' +
      'or set PELL_NODE_ADDON to its pell_recording.node');
    err.code = 'ERR_PELL_ADDON_NOT_FOUND';
    throw err;
  }
  const addon = require(found);
  if (addon.loadError) {
    const err = new Error(`pell-recording: ${addon.loadError}`);
    err.code = 'ERR_PELL_MODULE_NOT_LOADED';
    throw err;
  }
  // process.exit() skips the environment's cleanup hooks, which end a running recording
  // otherwise: its 'exit' event does the same.
  process.once('exit', () => addon.shutdown());
  // The addon hands frames out in batches; start also takes a handler called once a frame.
  return { ...addon, start: startWithFrameHandler(addon.start) };
}

module.exports = load();
