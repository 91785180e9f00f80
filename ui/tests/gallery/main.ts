import '@fontsource-variable/inter/wght.css';
import '../../src/styles/app.css';
import { mount } from 'svelte';
import Gallery from './Gallery.svelte';

document.documentElement.setAttribute('data-platform', 'other');
mount(Gallery, { target: document.getElementById('app')! });
