'use strict';
// npm pack's first step: the prebuild of this machine's platform, made by the project's build
// (PELL_BUILD_DIR, else build/release), and in native/ the sources a machine without a fitting
// prebuild builds from: every file the repository tracks that the addon's build reads.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const packageDir = path.resolve(__dirname, '..');
const root = path.resolve(packageDir, '..', '..');
const buildDir = path.resolve(process.env.PELL_BUILD_DIR || path.join(root, 'build', 'release'));

// Left out of native/: what the addon's build never reads.
const NOT_BUILT = [/^tests\//, /^bench\//, /^fuzz\//, /^examples\//, /^scripts\//, /^\.ci\//, /^bindings\/(?!node\/(CMakeLists\.txt|src\/))/,
  /^docs\/(?!pellrec\.1$)/, /^README\.md$/, /^\.gitignore$/];

if (!fs.existsSync(path.join(buildDir, 'CMakeCache.txt'))) {
  console.error(`pell-recording: no configured build in ${buildDir}; run scripts/build.sh first, or set PELL_BUILD_DIR`);
  process.exit(1);
}
// Its output goes to stderr: npm pack --json writes its answer on stdout.
execFileSync('cmake', ['--build', buildDir, '--target', 'pell_node_prebuild', '-j', '4'], { stdio: ['ignore', 2, 2] });

const native = path.join(packageDir, 'native');
fs.rmSync(native, { recursive: true, force: true });
const tracked = execFileSync('git', ['ls-files', '-z'], { cwd: root, encoding: 'utf8' }).split('\0').filter(Boolean);
for (const file of tracked.filter((f) => !NOT_BUILT.some((re) => re.test(f)))) {
  const to = path.join(native, file);
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.copyFileSync(path.join(root, file), to);
}
