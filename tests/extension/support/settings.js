// Where the tests find the programs they run. Each path can be changed through the environment.
'use strict';
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..', '..');
const build = process.env.SMOKE_BUILD_DIR || path.join(root, 'build');

module.exports = {
  root,
  // The agent's training server in its test form: --port N (0: any) --plans-dir DIR, prints "port N".
  trainingServer: process.env.TRAINING_SERVER_BIN || path.join(build, 'bin', 'training-server'),
  standin: process.env.STANDIN_BIN || path.join(build, 'bin', 'standin-projects-server'),
  smokeRun: process.env.SMOKE_RUN_BIN || path.join(build, 'bin', 'smoke-run'),
  chromium: process.env.CHROMIUM_BIN || '/usr/bin/chromium',
  chromedriver: process.env.CHROMEDRIVER_BIN || '/usr/bin/chromedriver',
  extensionDir: process.env.RECORDER_EXTENSION_DIR || path.join(root, 'extension'),
  seed: path.join(root, 'tools', 'standin', 'data', 'seed.json'),
  // When set, the end-to-end test saves a picture of the side panel with the recorded plan here.
  panelScreenshot: process.env.SIDE_PANEL_SCREENSHOT || '',
};
