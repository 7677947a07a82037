// Mounts the audio device panel alone for the browser suite, with a switch
// standing in for the settings screen's open state.
import { mount } from 'svelte';
import '../../src/shared/fonts.js';
import '../../src/shared/styles/global.css';
import { load_prefs } from '../../src/shared/prefs.svelte.js';
import AudioHarness from './AudioHarness.svelte';

load_prefs();
mount(AudioHarness, { target: document.getElementById('harness') });
