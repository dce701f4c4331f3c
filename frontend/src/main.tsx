import './style.css';
import { render } from 'preact';
import { getState } from './store';
import { App } from './views/App';

document.documentElement.lang = getState().lang;
render(<App />, document.getElementById('app') as HTMLElement);
