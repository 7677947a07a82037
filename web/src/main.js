import { mount } from 'svelte';
import './shared/fonts.js';
import './shared/styles/global.css';
import { load_prefs } from './shared/prefs.svelte.js';
import Layout from './screens/Layout.svelte';

load_prefs();
mount(Layout, { target: document.getElementById('lorvane') });
