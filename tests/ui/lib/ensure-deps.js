'use strict';
// Makes sure tests/ui/node_modules holds the playwright-core version that package.json pins,
// running `npm ci` (from the lock file) when it does not. Run before the page tests.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const dir = path.resolve(__dirname, '..');
const want = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).devDependencies['playwright-core'];
const installed = path.join(dir, 'node_modules', 'playwright-core', 'package.json');
const have = fs.existsSync(installed) ? JSON.parse(fs.readFileSync(installed, 'utf8')).version : null;

if (have === want) {
  console.log(`playwright-core ${have} present`);
} else {
  console.log(`playwright-core ${have ?? 'missing'}, want ${want}: npm ci`);
  execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--ignore-scripts'], {
    cwd: dir, stdio: 'inherit', env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: '1' },
  });
}
