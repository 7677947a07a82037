import { mount } from 'svelte';
import './shared/fonts.js';
import './shared/styles/global.css';
import { load_prefs } from './shared/prefs.svelte.js';
import Layout from './screens/app/Layout.svelte';
import { expose_for_automation } from './bridge/automation.js';

load_prefs();
// Only test builds carry it: a package's page has no automation handle.
if (__LORVANE_AUTOMATION__) expose_for_automation();
mount(Layout, { target: document.getElementById('lorvane') });
