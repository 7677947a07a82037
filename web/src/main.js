import { mount } from 'svelte';
import './shared/fonts.js';
import './shared/styles/global.css';
import { load_prefs } from './shared/prefs.svelte.js';
import Layout from './screens/Layout.svelte';
import { expose_for_automation } from './bridge/automation.js';

load_prefs();
expose_for_automation();
mount(Layout, { target: document.getElementById('lorvane') });
