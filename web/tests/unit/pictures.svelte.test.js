import { describe, expect, test } from 'vitest';
import { create_avatar_cache } from '../../src/shared/avatar.js';
import { create_picture_reader } from '../../src/shared/pictures.svelte.js';

const PIC = 'data:image/png;base64,AAAA';

describe('pictures read by the chat list', () => {
  test('null until loaded, asked once per id and version, then the picture', async () => {
    const asked = [];
    const replies = new Map();
    const cache = create_avatar_cache((id) => {
      asked.push(id);
      return new Promise((resolve) => replies.set(id, resolve));
    });
    const picture_of = create_picture_reader(cache);
    expect([picture_of('gv:ann', 1), picture_of('gv:bob', 1), picture_of(null, 1), picture_of('gv:ann', 1)]).toEqual([null, null, null, null]);
    await new Promise((r) => setTimeout(r, 0));
    expect(asked).toEqual(['gv:ann', 'gv:bob']);

    replies.get('gv:ann')(PIC);
    replies.get('gv:bob')('not a picture');
    await new Promise((r) => setTimeout(r, 0));
    expect([picture_of('gv:ann', 1), picture_of('gv:bob', 1)]).toEqual([PIC, null]);
    // A reply that was no picture is not asked again at the same version; a new version is.
    picture_of('gv:bob', 2);
    await new Promise((r) => setTimeout(r, 0));
    expect(asked).toEqual(['gv:ann', 'gv:bob', 'gv:bob']);
  });
});
