// A minimal page until the full front end lands: shows the projects the server holds,
// so loading it proves the page, its script and the API all come from this server.
import './style.css';

const app = document.querySelector('#app');
app.innerHTML = '<h1>Quillmate</h1><p id="status">…</p><ul id="projects"></ul>';

async function loadProjects() {
  const status = document.querySelector('#status');
  try {
    const res = await fetch('/api/project/list', { method: 'POST' });
    const body = await res.json();
    if (body.error) {
      status.textContent = body.error;
      return;
    }
    const list = body.project_list || [];
    status.textContent = `${list.length} project(s)`;
    const ul = document.querySelector('#projects');
    for (const p of list) {
      const li = document.createElement('li');
      li.textContent = p.title;
      ul.appendChild(li);
    }
  } catch (e) {
    status.textContent = String(e);
  }
}

loadProjects();
