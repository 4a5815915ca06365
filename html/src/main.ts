import { createApp } from 'vue';
import { createPinia } from 'pinia';
import 'element-plus/theme-chalk/dark/css-vars.css';
import './styles/theme.css';
import App from './App.vue';
import { router } from './router';
import { i18n } from './i18n';
import { installElementPlus } from './ui/element';

const app = createApp(App);
app.use(createPinia());
app.use(router);
app.use(i18n);
installElementPlus(app);
app.mount('#app');
