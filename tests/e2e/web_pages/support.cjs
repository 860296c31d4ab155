// Shared helpers of the page tests: where the page files and the test packages live.
'use strict';
const path = require('node:path');
const { createRequire } = require('node:module');

const repo = path.resolve(__dirname, '..', '..', '..');
const assets = path.join(repo, 'src', 'harness', 'web', 'assets');
// Packages come from the pinned test folder, whatever the working directory.
const fromTestFolder = createRequire(path.join(repo, 'tests', 'npm', 'package.json'));
function npmRequire(name) {
  try {
    return fromTestFolder(name);
  } catch (e) {
    throw new Error(`the npm package ${name} is missing from tests/npm (run scripts/install-deps): ${e.message}`);
  }
}

module.exports = { repo, assets, npmRequire };
