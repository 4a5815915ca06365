import { createApp } from 'vue';
import { createPinia } from 'pinia';
import 'element-plus/theme-chalk/dark/css-vars.css';
import './styles/theme.css';
import App from './App.vue';
import { router } from './router';
import { i18n } from './i18n';
import { installElementPlus } from './ui/element';
import { vTip } from './ui/tooltip';
import { useBackendStore } from './stores/backend';

const app = createApp(App);
app.use(createPinia());
app.use(router);
app.use(i18n);
installElementPlus(app);
app.directive('tip', vTip);
// Mounted once the language is known, so the page is drawn once in the right language;
// the lists and the push channel have started at the same moment and arrive meanwhile.
void useBackendStore()
  .start()
  .then(() => app.mount('#app'));
