"""A newer build published into a development server's data folder while launchers run: the
server reads the catalogue and the install answers again at each request."""
import json
import os
import subprocess
import tempfile


def install_answer(data, slug, channel='stable'):
    with open(os.path.join(data, 'installs', slug, f'{channel}.json')) as f:
        return json.load(f)


def publish(tool, data, slug, version, build_id, files, channel='stable'):
    """Publishes a build of `slug` on `channel` (its files by build path) into the data folder
    `data` with `tool` (loomtide-publish), makes it the channel's head in the catalogue, and
    answers its install answer. The product keeps its name, kind, key and targets."""
    answer = install_answer(data, slug, channel)
    required = ['--required', ','.join(answer['required_targets'])] \
        if answer.get('required_targets') else []
    with tempfile.TemporaryDirectory() as work:
        for path, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(work, path)), exist_ok=True)
            with open(os.path.join(work, path), 'wb') as f:
                f.write(content)
        subprocess.run([tool, '--slug', slug, '--name', answer['name'], '--kind', answer['kind'],
                        '--channel', channel, '--version', version, '--build-id', build_id,
                        '--key', answer['depot_key'], '--default',
                        ','.join(answer['default_targets']), *required, work, data],
                       check=True, stdout=subprocess.DEVNULL)
    catalogue_file = os.path.join(data, 'products.json')
    with open(catalogue_file) as f:
        catalogue = json.load(f)
    head = next(c for p in catalogue if p['slug'] == slug
                for c in p['channels'] if c['channel'] == channel)
    head.update(build_id=build_id, version=version,
                total_size=sum(len(d) for d in files.values()),
                published_at='2026-03-01T10:00:00Z')
    # Whole or not at all: the server may read it at any moment.
    with open(catalogue_file + '.tmp', 'w') as f:
        json.dump(catalogue, f)
    os.replace(catalogue_file + '.tmp', catalogue_file)
    return install_answer(data, slug, channel)
