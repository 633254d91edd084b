import { createApp } from 'vue';
import { createPinia } from 'pinia';
import App from './App.vue';
import { messageCatalog, setLanguage, DEFAULT_LANGUAGE } from './i18n';
import './styles/tokens.css';
import './styles/base.css';

async function start(): Promise<void> {
  // The first screen is already in Spanish: its catalog is loaded before mounting.
  await setLanguage(DEFAULT_LANGUAGE);
  createApp(App).use(createPinia()).use(messageCatalog.i18n).mount('#app');
}

void start();
