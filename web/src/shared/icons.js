// The page's icon names, drawn with an outline icon set.
import { mount, unmount } from 'svelte';
import UserPlus from '@lucide/svelte/icons/user-plus';
import Users from '@lucide/svelte/icons/users';
import Ellipsis from '@lucide/svelte/icons/ellipsis';
import EllipsisVertical from '@lucide/svelte/icons/ellipsis-vertical';
import Search from '@lucide/svelte/icons/search';
import X from '@lucide/svelte/icons/x';
import ZoomIn from '@lucide/svelte/icons/zoom-in';
import ZoomOut from '@lucide/svelte/icons/zoom-out';
import Play from '@lucide/svelte/icons/play';
import Paperclip from '@lucide/svelte/icons/paperclip';
import Check from '@lucide/svelte/icons/check';
import CheckCheck from '@lucide/svelte/icons/check-check';
import Gauge from '@lucide/svelte/icons/gauge';
import Laptop from '@lucide/svelte/icons/laptop';
import Reply from '@lucide/svelte/icons/reply';
import SmilePlus from '@lucide/svelte/icons/face-slightly-smiling-plus';
import Pencil from '@lucide/svelte/icons/pencil';
import Trash from '@lucide/svelte/icons/trash';
import Flag from '@lucide/svelte/icons/flag';
import Mic from '@lucide/svelte/icons/mic';
import MicOff from '@lucide/svelte/icons/mic-off';
import Phone from '@lucide/svelte/icons/phone';
import PhoneOff from '@lucide/svelte/icons/phone-off';
import Settings from '@lucide/svelte/icons/settings';
import ArrowLeft from '@lucide/svelte/icons/arrow-left';
import ChevronDown from '@lucide/svelte/icons/chevron-down';
import Copy from '@lucide/svelte/icons/copy';
import File from '@lucide/svelte/icons/file';
import Lock from '@lucide/svelte/icons/lock';
import Info from '@lucide/svelte/icons/info';
import Send from '@lucide/svelte/icons/send';
import Download from '@lucide/svelte/icons/download';
import MessageCircle from '@lucide/svelte/icons/message-circle';
import Plus from '@lucide/svelte/icons/plus';
import Clock from '@lucide/svelte/icons/clock';

export const ICONS = {
  'add-person': UserPlus,
  group: Users,
  more: Ellipsis,
  'more-vertical': EllipsisVertical,
  search: Search,
  close: X,
  'zoom-in': ZoomIn,
  'zoom-out': ZoomOut,
  play: Play,
  attach: Paperclip,
  sent: Check,
  read: CheckCheck,
  gauge: Gauge,
  device: Laptop,
  reply: Reply,
  react: SmilePlus,
  edit: Pencil,
  trash: Trash,
  flag: Flag,
  mic: Mic,
  'mic-off': MicOff,
  call: Phone,
  hangup: PhoneOff,
  settings: Settings,
  back: ArrowLeft,
  chevron: ChevronDown,
  copy: Copy,
  file: File,
  lock: Lock,
  info: Info,
  send: Send,
  save: Download,
  chats: MessageCircle,
  add: Plus,
  clock: Clock,
};

export const icon_for = (name) => (Object.hasOwn(ICONS, name) ? ICONS[name] : ICONS.info);

const drawn = new Map();

/**
 * An icon's SVG markup, drawn once per name and size. The page shows many
 * copies of a few icons (a group's face in every group row); a live icon
 * component per copy holds far more memory than the few nodes it draws.
 */
export function icon_markup(name, size) {
  const key = `${name} ${size}`;
  let markup = drawn.get(key);
  if (markup === undefined) {
    const box = document.createElement('span');
    const icon = mount(icon_for(name), { target: box, props: { size, strokeWidth: 1.75, 'aria-hidden': 'true' } });
    markup = box.innerHTML.replaceAll('<!---->', '');
    unmount(icon);
    drawn.set(key, markup);
  }
  return markup;
}
