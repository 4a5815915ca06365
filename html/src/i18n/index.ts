// The text catalogue and the language switch. The language comes from the program
// (GET /lang/get: "en" means English, anything else Chinese); switching changes the
// application's texts and Element Plus's own texts together.
import { createI18n } from 'vue-i18n';
import { ref } from 'vue';
import elEn from 'element-plus/es/locale/lang/en';
import elZh from 'element-plus/es/locale/lang/zh-cn';
import en from './en';
import zh from './zh';

export type Lang = 'en' | 'zh';

export const i18n = createI18n({
  legacy: false,
  locale: 'zh',
  fallbackLocale: 'en',
  messages: { en, zh },
  missingWarn: false,
  fallbackWarn: false,
});

/** Element Plus's locale, read by the ElConfigProvider of App.vue. */
export const elementLocale = ref(elZh);

/** "en" (and anything beginning with "en") is English, everything else Chinese. */
export function langFromServer(lang: string | undefined | null): Lang {
  return typeof lang === 'string' && lang.toLowerCase().startsWith('en') ? 'en' : 'zh';
}

/** The locale name sent to POST /lang/set. */
export function localeName(lang: Lang): string {
  return lang === 'en' ? 'en-US' : 'zh-CN';
}

export function applyLang(lang: Lang): void {
  i18n.global.locale.value = lang;
  elementLocale.value = lang === 'en' ? elEn : elZh;
  document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
  document.title = 'Quillmate';
}

export function currentLang(): Lang {
  return i18n.global.locale.value as Lang;
}

/** Texts for non-component code (stores, notices). */
export function t(key: string, named?: Record<string, unknown>): string {
  return named ? i18n.global.t(key, named) : i18n.global.t(key);
}

/** Where Windows-only wordings apply: the page runs on the same computer as the program. */
export function isWindowsHost(): boolean {
  return /windows/i.test(navigator.userAgent);
}
