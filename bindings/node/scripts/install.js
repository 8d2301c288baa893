'use strict';
// npm's install step. Where a prebuild for this platform loads, there is nothing to do. Otherwise,
// or with `npm install --build-from-source`, the addon, the module and the libraries it runs on
// are built from the sources the package carries in native/ with CMake, and bundled into
// prebuilds/PLATFORM-ARCH/ as a prebuild would be. A missing tool or header is named, with the
// Debian packages that bring it.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const packageDir = path.resolve(__dirname, '..');
const target = `${process.platform}-${process.arch}`;
const prebuildDir = path.join(packageDir, 'prebuilds', target);

// What the source build needs, and the Debian package of each.
const TOOLS = [
  { what: 'a C++20 compiler', commands: ['c++', 'g++', 'clang++'], debian: 'build-essential' },
  { what: 'CMake', commands: ['cmake'], debian: 'cmake' },
  { what: 'pkg-config', commands: ['pkg-config'], debian: 'pkg-config' },
  { what: 'patchelf', commands: ['patchelf'], debian: 'patchelf' },
];
// Optional: a source build without one of them lacks that kind of source.
const LIBRARIES = [
  { module: 'sndfile', what: 'sound-file capture', debian: 'libsndfile1-dev' },
  { module: 'libpulse', what: 'PulseAudio capture', debian: 'libpulse-dev' },
  { module: 'portaudio-2.0', what: 'capture-device access through PortAudio', debian: 'portaudio19-dev' },
];
const ALL_DEBIAN = [...TOOLS, ...LIBRARIES].map((d) => d.debian).join(' ');

function say(line) { process.stderr.write(`pell-recording: ${line}\n`); }

function runs(command, args) {
  const result = spawnSync(command, args, { stdio: 'ignore' });
  return !result.error && result.status === 0;
}

function fail(lines) {
  for (const line of lines) say(line);
  say(`on Debian or Ubuntu: sudo apt install ${ALL_DEBIAN}`);
  process.exit(1);
}

function buildFromSourceAsked() {
  const flag = process.env.npm_config_build_from_source;
  return flag === 'true' || flag === '' || flag === target;
}

// Loads the prebuild in a child, as the package's users will: an addon that does not load here
// (another libc, a missing library) is no prebuild for this machine.
function prebuildLoads() {
  if (!fs.existsSync(path.join(prebuildDir, 'pell_recording.node'))) return { ok: false, why: `no prebuild for ${target}` };
  const result = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(path.join(packageDir, 'lib', 'addon.js'))})`],
    { encoding: 'utf8' });
  if (result.status === 0) return { ok: true };
  return { ok: false, why: `the prebuild for ${target} does not load here: ${(result.stderr || '').trim().split('\n').pop()}` };
}

function dependencyDir(name) {
  return path.dirname(require.resolve(`${name}/package.json`, { paths: [packageDir] }));
}

function buildFromSource() {
  const sources = path.join(packageDir, 'native');
  if (!fs.existsSync(path.join(sources, 'CMakeLists.txt'))) fail(['this copy of the package carries no sources to build from']);
  const missing = TOOLS.filter((tool) => !tool.commands.some((c) => runs(c, ['--version'])));
  if (missing.length) {
    fail([`building from source needs ${missing.map((t) => `${t.what} (Debian package ${t.debian})`).join(', ')}`]);
  }
  for (const library of LIBRARIES) {
    if (!runs('pkg-config', ['--exists', library.module])) say(`building without ${library.what}: install ${library.debian} to have it`);
  }
  const build = path.join(packageDir, 'build-native');
  const configure = ['-S', sources, '-B', build, '-DCMAKE_BUILD_TYPE=Release', '-DPELL_BUILD_TESTS=OFF', '-DPELL_BUILD_BENCH=OFF',
    `-DNODE_EXECUTABLE=${process.execPath}`,
    `-DNODE_API_INCLUDE_DIR=${path.join(dependencyDir('node-api-headers'), 'include')}`,
    `-DNODE_ADDON_API_DIR=${dependencyDir('node-addon-api')}`,
    `-DPELL_NODE_PREBUILD_DIR=${prebuildDir}`];
  const jobs = String(Math.max(1, Math.min(os.cpus().length, 4)));
  for (const args of [configure, ['--build', build, '--target', 'pell_node_prebuild', '-j', jobs]]) {
    const result = spawnSync('cmake', args, { stdio: 'inherit' });
    if (result.status !== 0) {
      fail([`cmake ${args[0]} failed; a missing header or library is the usual cause`,
        'the build needs the C++ compiler and standard library headers (build-essential) and the development packages below']);
    }
  }
  fs.rmSync(build, { recursive: true, force: true });
  say(`built from source into ${path.relative(packageDir, prebuildDir)}`);
}

// In the repository itself (npm ci of the binding's development dependencies) the project's own
// build makes the addon.
const inRepository = fs.existsSync(path.join(packageDir, '..', '..', 'platform', 'audio', 'CMakeLists.txt'));

if (inRepository) {
  // nothing to do
} else if (buildFromSourceAsked()) {
  say('building from source, as asked');
  buildFromSource();
} else {
  const prebuild = prebuildLoads();
  if (!prebuild.ok) {
    say(`${prebuild.why}; building from source`);
    buildFromSource();
  }
}
