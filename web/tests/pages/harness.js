// Mounts single components for the browser suite (built only into its own
// copy of the page, never into dist/).
import { mount } from 'svelte';
import '../../src/shared/fonts.js';
import '../../src/shared/styles/global.css';
import EmojiHarness from './EmojiHarness.svelte';

mount(EmojiHarness, { target: document.getElementById('harness') });
