import { createRouter, createWebHistory } from 'vue-router';
import TaskPage from '@/views/TaskPage.vue';

export const routes = [
  { path: '/', redirect: '/task' },
  { path: '/ask', redirect: '/task' },
  { path: '/chat', redirect: '/task' },
  { path: '/ui', redirect: '/task' },
  { path: '/task', name: 'task', component: TaskPage },
  { path: '/settings', name: 'settings', component: () => import('@/views/SettingsPage.vue') },
  { path: '/:pathMatch(.*)*', name: 'not-found', component: () => import('@/views/NotFound.vue') },
];

export const router = createRouter({ history: createWebHistory(), routes });
