import '@fontsource-variable/inter/wght.css';
import './styles/app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { inLauncher } from './lib/bridge';

const mac = inLauncher && navigator.userAgent.includes('Mac');
document.documentElement.setAttribute('data-platform', mac ? 'mac' : 'other');

const app = mount(App, { target: document.getElementById('app')! });

export default app;
