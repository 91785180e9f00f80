import '@fontsource-variable/inter/wght.css';
import './styles/app.css';
import { inLauncher } from './lib/bridge';
import { start } from './start';

const mac = inLauncher && navigator.userAgent.includes('Mac');
document.documentElement.setAttribute('data-platform', mac ? 'mac' : 'other');

const app = start(document.getElementById('app')!);

export default app;
