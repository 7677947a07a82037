// Constants the build writes into the page (vite.config.js `define`).
declare const __LORVANE_AUTOMATION__: boolean;
